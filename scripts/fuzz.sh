#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a short fixed time
# (FUZZ_SECONDS, default 5), starting from its seed corpus when there is one.
# As many targets run at once as there are build jobs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TARNWICK_FUZZ_DIR:-$root/build-fuzz}
seconds=${FUZZ_SECONDS:-5}
jobs=${TARNWICK_JOBS:-$(nproc)}

# Short runs gain little from -O2; -O1 with line tables builds much faster.
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_FUZZ=ON -DTARNWICK_TESTS=OFF \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only" \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" -j "$jobs" --target fuzz_all

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

# Runs one target in a private work directory; its log is kept only on failure.
run_one() {
  local bin=$1 name work
  name=$(basename "$bin")
  work=$(mktemp -d -p "$logs")
  local seeds=()
  [ -d "$root/fuzz/corpus/$name" ] && seeds+=("$root/fuzz/corpus/$name")
  if ASAN_OPTIONS=detect_leaks=1 "$bin" -max_total_time="$seconds" -print_final_stats=0 \
      -artifact_prefix="$work/" "$work" "${seeds[@]}" >"$work/log" 2>&1; then
    echo "fuzzed $name for ${seconds}s"
    rm -rf "$work"
  else
    tail -n 40 "$work/log"
    echo "fuzz target $name failed" >&2
    return 1
  fi
}

shopt -s nullglob
pids=()
failed=0
for bin in "$build"/fuzz/fuzz_*; do
  [ -x "$bin" ] && [ -f "$bin" ] || continue
  run_one "$bin" &
  pids+=($!)
  if [ ${#pids[@]} -ge "$jobs" ]; then
    wait "${pids[0]}" || failed=1
    pids=("${pids[@]:1}")
  fi
done
for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
exit $failed
