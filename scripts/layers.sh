#!/usr/bin/env bash
# Checks that the source folders stay layers: a file includes only from its own
# folder or a lower one, so the folders form no cycle. Each folder's library
# links only to the layers below it; this names the include that would break that
# before the build, and scripts/link-layers.sh checks the built libraries.
# tests/, fuzz/ and bench/ stand above every layer: each of their programs links
# the highest folder library it includes from.
#
# Prints one line per offending include (file:line, the include, both folders)
# and exits 1 when there is any; exits 0 otherwise. The upward includes listed in
# scripts/layers-pending.txt are let through until they are replaced.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

# Lowest first.
LAYERS="zqmin common core net download transfer server ui app"

files=$(git ls-files -- '*.h' '*.cpp' 2>/dev/null || find . -name '*.h' -o -name '*.cpp' | sed 's|^\./||')

printf '%s\n' "$files" | LAYERS="$LAYERS" PENDING="$root/scripts/layers-pending.txt" awk '
BEGIN {
    n = split(ENVIRON["LAYERS"], names, " ")
    for (i = 1; i <= n; i++) rank[names[i]] = i
    bad = 0
    while ((getline entry < ENVIRON["PENDING"]) > 0) {
        if (entry ~ /^#/ || entry !~ /[^ \t]/) continue
        split(entry, f, " ")
        pending[f[1] " " f[2]] = 1
    }
}
# The layer of a path: its first folder.
function layer(path,   p) {
    split(path, p, "/")
    return p[1]
}
# Resolves "." and ".." in a path relative to the repository root.
function normal(path,   p, k, i, out, m) {
    k = split(path, p, "/")
    m = 0
    for (i = 1; i <= k; i++) {
        if (p[i] == "." || p[i] == "") continue
        if (p[i] == "..") { if (m > 0) m--; continue }
        out[++m] = p[i]
    }
    path = ""
    for (i = 1; i <= m; i++) path = path (i > 1 ? "/" : "") out[i]
    return path
}
{
    file = $0
    from = layer(file)
    if (!(from in rank)) next
    dir = file; sub(/[^\/]*$/, "", dir)
    line = 0
    while ((getline text < file) > 0) {
        line++
        if (text !~ /^[ \t]*#[ \t]*include[ \t]*"/) continue
        target = text
        sub(/^[^"]*"/, "", target); sub(/".*$/, "", target)
        # A path that names no layer folder is relative to the including file.
        if (!(layer(target) in rank)) target = normal(dir target)
        to = layer(target)
        if (!(to in rank) || rank[to] <= rank[from]) continue
        if ((file " " target) in pending) { seen[file " " target] = 1; continue }
        printf "%s:%d: includes \"%s\": %s is above %s\n", file, line, target, to, from
        bad = 1
    }
    close(file)
}
END {
    for (entry in pending) {
        if (entry in seen) continue
        printf "scripts/layers-pending.txt: \"%s\" is no longer included: remove the line\n", entry
        bad = 1
    }
    if (bad) {
        printf "Folders are layers, lowest first: %s. Include only from the own folder or a lower one; a lower layer reaches a higher one through an interface it declares.\n", ENVIRON["LAYERS"]
        exit 1
    }
}'
