#!/usr/bin/env bash
# Checks that the built folder libraries stay layers: no folder's object code
# uses a symbol that only a higher folder defines. scripts/layers.sh checks the
# includes; this reads what the compiler made of them (with nm), which also
# catches a definition placed in the wrong folder or a declaration written by
# hand instead of included.
#
# Usage: scripts/link-layers.sh [build directory] (default: build-test)
# Prints one line per offending use (the symbol, the folder and object that use
# it, the folder that defines it) and exits 1 when there is any; exits 0
# otherwise.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${TARNWICK_BUILD_DIR:-$root/build-test}}

# Lowest first, with each folder's library.
LAYERS="zqmin common core net download transfer server ui app"
library() {
  if [ "$1" = zqmin ]; then echo "$build/libzqmin.a"; else echo "$build/libtw_$1.a"; fi
}

listing=$(mktemp)
trap 'rm -f "$listing"' EXIT
for folder in $LAYERS; do
  archive=$(library "$folder")
  if [ ! -f "$archive" ]; then
    echo "link-layers: $archive is missing: build first" >&2
    exit 2
  fi
  # POSIX form, external symbols only: "archive[member]: name type value size".
  nm -P -A -g "$archive" | sed "s|^|$folder |" >>"$listing"
done

LAYERS="$LAYERS" awk '
BEGIN {
    n = split(ENVIRON["LAYERS"], names, " ")
    for (i = 1; i <= n; i++) rank[names[i]] = i
}
{
    folder = $1; member = $2; name = $3; type = $4
    sub(/^.*\[/, "", member); sub(/\]:$/, "", member)
    if (type == "U") {
        if (!((folder SUBSEP name) in used)) { used[folder SUBSEP name] = member; uses[++u] = folder SUBSEP name }
    } else if (type != "w" && type != "v") {
        # The lowest folder that defines the symbol.
        if (!(name in lowest) || rank[folder] < rank[lowest[name]]) lowest[name] = folder
    }
}
END {
    bad = 0
    for (k = 1; k <= u; k++) {
        split(uses[k], f, SUBSEP)
        folder = f[1]; name = f[2]
        if (!(name in lowest) || rank[lowest[name]] <= rank[folder]) continue
        cmd = "c++filt \"" name "\""
        cmd | getline shown
        close(cmd)
        printf "%s (%s, in %s) is defined only in %s, a higher folder\n", shown, folder, used[uses[k]], lowest[name]
        bad = 1
    }
    if (bad) {
        printf "Folders are layers, lowest first: %s. Define each symbol in the folder that declares it; a lower folder reaches a higher one through an interface it declares, set at start-up.\n", ENVIRON["LAYERS"]
        exit 1
    }
}' "$listing"
