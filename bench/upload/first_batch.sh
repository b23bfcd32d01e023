#!/usr/bin/env bash
# korvod's side of a first index, alone: `korvod --index-only` of a tree
# (a fresh .korvod each run) into bench/upload/sink.py, a stand-in service
# that accepts every upload and does no work. Per run: wall time, korvod's
# CPU (user + system) and peak RSS, and from korvod's log the seconds from
# the start until the walk was done and until the first batch was sent.
# Several korvod binaries alternate run by run (A B A B ...), so that a
# loaded machine weighs on each alike.
#
# Usage: bench/upload/first_batch.sh PROJECT_COPY RUNS KORVOD...
#   PROJECT_COPY is written to (.korvod/ is reset each run).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
project=$(cd "${1:?project copy}" && pwd)
runs=${2:?runs}
shift 2
[ $# -gt 0 ] || { echo "give at least one korvod binary" >&2; exit 2; }
out=$(mktemp -d)
trap 'kill "$sink" 2>/dev/null || true; rm -rf "$out"' EXIT

python3 "$here/sink.py" >"$out/sink.url" &
sink=$!
for _ in $(seq 1 200); do
  [ -s "$out/sink.url" ] && break
  sleep 0.05
done
url=$(head -n1 "$out/sink.url")

# Seconds between the first log lines containing $2 and $3 in log file $1.
phase() {
  awk -v a="$2" -v b="$3" '
    function t(line,  s) { s = substr(line, 12, 15); split(s, p, ":"); return p[1]*3600 + p[2]*60 + p[3] }
    index($0, a) && !ta { ta = t($0) }
    index($0, b) && !tb { tb = t($0) }
    END { if (ta && tb) printf "%.2f", tb - ta; else printf "n/a" }' "$1"
}

printf '%-4s %-40s %8s %10s %9s %8s %12s\n' run binary wall cpu_s rss_mib walk_s first_batch_s
for run in $(seq 1 "$runs"); do
  for korvod in "$@"; do
    rm -rf "$project/.korvod"
    mkdir -p "$project/.korvod"
    log="$out/korvod.log"
    (cd "$project" && SPDLOG_LEVEL=info NO_COLOR=1 /usr/bin/time -f 'TIME %e %U %S %M' \
      "$korvod" --base-url "$url" --token sink --index-only) 2>"$log" >/dev/null || true
    read -r _ wall user sys rss < <(grep '^TIME' "$log")
    printf '%-4s %-40s %8s %10.2f %9.1f %8s %12s\n' "$run" "$korvod" "$wall" \
      "$(echo "$user + $sys" | bc)" "$(echo "$rss / 1024" | bc -l)" \
      "$(phase "$log" "Starting project indexing" "Found ")" \
      "$(phase "$log" "Starting project indexing" "Starting batch 1/")"
  done
done
