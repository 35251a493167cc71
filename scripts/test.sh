#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and runs
# every test: unit tests, end-to-end tests against the real binary, then each
# fuzz target for a few seconds.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"

echo "[$(date +%T)] checking the layers"
"$root/scripts/layers.sh"

build=${TARNWICK_BUILD_DIR:-$root/build-test}
jobs=${TARNWICK_JOBS:-$(nproc)}
echo "[$(date +%T)] building with sanitizers"
# -O1 with minimal debug information halves the build time against -O2 -g and
# keeps sanitizer reports readable (function, file and line); asserts stay on.
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_SANITIZE=ON \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1" \
  -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ >/dev/null
cmake --build "$build" -j "$jobs"

# From here on a failing step does not stop the others, so that one failure
# does not hide the rest; the command still fails at the end.
failed=()
echo "[$(date +%T)] checking the layers of the built libraries"
"$root/scripts/link-layers.sh" "$build" || failed+=(link-layers)

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
echo "[$(date +%T)] running the tests"
# The end-to-end tests spend most of their time waiting on sockets and timers,
# so twice as many run at once as there are build jobs, but never more than 8:
# many sanitized clients at once starve each other's timers.
tests_at_once=$((jobs * 2 > 8 ? 8 : jobs * 2))
ctest --test-dir "$build" -j "$tests_at_once" --output-on-failure --timeout 600 || failed+=(tests)

echo "[$(date +%T)] fuzzing"
"$root/scripts/fuzz.sh" || failed+=(fuzzing)
if [ ${#failed[@]} -gt 0 ]; then
  echo "[$(date +%T)] failed: ${failed[*]}" >&2
  exit 1
fi
echo "[$(date +%T)] all tests passed"
