#!/bin/bash
# The layer check: each kernel layer is one folder directly below kernel/,
# no file includes a header of a folder that kernel/LAYERS lists above its
# own (beyond the exceptions named there), and no kernel library links a
# library of its own folder's level or above. Prints each fault as
# file:line and the two folders, and fails when there is one.
# Only bash, find, awk (a fresh machine may have nothing else).
set -euo pipefail
cd "$(dirname "$0")/.."
layers=kernel/LAYERS
[ -f "$layers" ] || { echo "check_layers: $layers is missing" >&2; exit 1; }

find kernel desktop updater bench fuzz -type f \
     \( -name '*.h' -o -name '*.hpp' -o -name '*.cc' -o -name '*.cpp' -o -name CMakeLists.txt \) \
     2>/dev/null | LC_ALL=C sort | awk -v layers="$layers" '
function folder_of(dir,    best, f) {
  best = ""
  for (f in rank)
    if ((dir == f || index(dir, f "/") == 1) && length(f) > length(best)) best = f
  return best
}
function dirname(p) { return sub(/\/[^\/]*$/, "", p) ? p : "." }
function glob_re(g) {
  gsub(/[.+?()|^$\\[\]{}]/, "\\\\&", g); gsub(/\*/, "[^/]*", g); return "^" g "$"
}
function fault(msg) { print msg > "/dev/stderr"; faults++ }
BEGIN {
  n = 0
  while ((getline line < layers) > 0) {
    sub(/#.*/, "", line)
    if (split(line, w, /[ \t]+/) == 0 || line ~ /^[ \t]*$/) continue
    if (w[1] == "except") {
      if (w[2] == "" || w[3] == "" || w[4] == "") { fault(layers ": an exception needs files, a folder and a reason: " line); continue }
      nex++; ex_re[nex] = glob_re(w[2]); ex_to[nex] = w[3]; continue
    }
    if (w[1] in rank) fault(layers ": " w[1] " is listed twice")
    if (w[1] ~ /^kernel\/[^\/]+\/./) fault(layers ": " w[1] " is not a folder directly below kernel/; each kernel layer is one")
    rank[w[1]] = ++n; order[n] = w[1]
  }
  for (i = 1; i <= nex; i++)
    if (!(ex_to[i] in rank)) fault(layers ": the exception names " ex_to[i] ", which is not a folder of the list")
}
{
  file = $0; dir = dirname(file); own = folder_of(dir)
  if (own == "") { if (file !~ /CMakeLists\.txt$/) fault(file ": its folder is not in " layers); next }
  seen[own] = 1
  if (file ~ /CMakeLists\.txt$/) {
    text = ""
    while ((getline line < file) > 0) { sub(/#.*/, "", line); text = text " " line }
    close(file)
    if (match(text, /yt_library\([^)]*\)/)) {
      call = substr(text, RSTART + 11, RLENGTH - 12)
      split(call, w, /[ \t]+/); k = (w[1] == "") ? 2 : 1
      lib_folder["yt_" w[k]] = own; links[own] = call; lib_file[own] = file
    }
    next
  }
  ln = 0
  while ((getline line < file) > 0) {
    ln++
    if (line !~ /^[ \t]*#[ \t]*include[ \t]*"/) continue
    h = line; sub(/^[^"]*"/, "", h); sub(/".*$/, "", h)
    if (h !~ /\//) continue
    hf = folder_of(dirname(h))
    if (hf == "" || rank[hf] <= rank[own]) continue
    allowed = 0
    for (i = 1; i <= nex; i++) if (ex_to[i] == hf && file ~ ex_re[i]) allowed = 1
    if (!allowed)
      fault(file ":" ln ": includes " h ": " own " (layer " rank[own] ") sits below " hf " (layer " rank[hf] ")")
  }
  close(file)
}
END {
  for (i = 1; i <= n; i++) if (!(order[i] in seen)) fault(layers ": " order[i] " is listed but holds no file")
  for (f in links) {
    split(links[f], w, /[ \t]+/)
    for (j in w) {
      t = w[j]
      if (!(t in lib_folder) || lib_folder[t] == f) continue
      if (rank[lib_folder[t]] > rank[f])
        fault(lib_file[f] ": links " t ": " f " (layer " rank[f] ") sits below " lib_folder[t] " (layer " rank[lib_folder[t]] ")")
    }
  }
  if (faults) { print "check_layers: " faults " fault(s); the order is in " layers > "/dev/stderr"; exit 1 }
  print "check_layers: every include and link follows " layers
}'
