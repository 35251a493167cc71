#!/usr/bin/env bash
# Builds the client (optimised) and starts it in the given working directory,
# which holds its settings and saved state. Further arguments go to the client.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$HOME/tarnwick}
shift || true
build=${TARNWICK_RUN_BUILD_DIR:-$root/build-release}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTARNWICK_TESTS=OFF >/dev/null
# The first build takes minutes: its progress is shown.
echo "building tarnwick in $build" >&2
cmake --build "$build" -j "$(nproc)" --target tarnwick >&2
mkdir -p "$dir"
cd "$dir"
exec "$build/tarnwick" "$@"
