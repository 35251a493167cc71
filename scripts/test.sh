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

echo "[$(date +%T)] checking the layers of the built libraries"
"$root/scripts/link-layers.sh" "$build"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
echo "[$(date +%T)] running the tests"
# The end-to-end tests spend most of their time waiting on sockets and timers,
# so twice as many run at once as there are build jobs, but never more than 8:
# many sanitized clients at once starve each other's timers.
tests_at_once=$((jobs * 2 > 8 ? 8 : jobs * 2))
ctest --test-dir "$build" -j "$tests_at_once" --output-on-failure --timeout 600

echo "[$(date +%T)] fuzzing"
"$root/scripts/fuzz.sh"
echo "[$(date +%T)] all tests passed"
