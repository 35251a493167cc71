#!/usr/bin/env bash
# Builds the client and every test with ThreadSanitizer in a build directory of
# its own and runs the unit and end-to-end tests, all but those that need an
# address other than this machine's loopback (the built-in self test dials one).
# Fails when any test fails or any ThreadSanitizer report is written, and prints
# the reports. CI does not run it: it is heavy, run it at a few jobs.
#
#   scripts/tsan.sh [ctest regular expression]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TARNWICK_TSAN_BUILD_DIR:-$root/build-tsan}
jobs=${TARNWICK_JOBS:-$(nproc)}
tests=${1:-.}
# The self test needs another address than loopback.
exclude='^e2e\.transfer\.test_self_test$'

echo "[$(date +%T)] building with ThreadSanitizer in $build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g" \
  -DCMAKE_CXX_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" \
  -DCMAKE_C_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" >/dev/null
cmake --build "$build" -j "$jobs"

reports=$(mktemp -d)
trap 'rm -rf "$reports"' EXIT
# Every process writes its reports to a file of its own here, so reports of a
# client that a test stops with a signal are not lost with its output.
# A failed allocation is a case the entry test makes on purpose: it must return
# null here as it does in other builds.
export TSAN_OPTIONS="log_path=$reports/tsan second_deadlock_stack=1 allocator_may_return_null=1 ${TSAN_OPTIONS:-}"
echo "[$(date +%T)] running the tests matching $tests"
status=0
ctest --test-dir "$build" -R "$tests" -E "$exclude" -j "$jobs" --output-on-failure --timeout 900 || status=$?

if compgen -G "$reports/tsan*" >/dev/null; then
  cat "$reports"/tsan*
  echo "[$(date +%T)] ThreadSanitizer reports: $(cat "$reports"/tsan* | grep -c '^WARNING: ThreadSanitizer')"
  exit 1
fi
if [ "$status" -ne 0 ]; then
  echo "[$(date +%T)] tests failed"
  exit "$status"
fi
echo "[$(date +%T)] no ThreadSanitizer report"
