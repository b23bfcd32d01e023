#!/usr/bin/env bash
# The first index of a tree into a fresh korvo-backend, measured from the
# service's side: `korvod --index-only` (wall), then one search_context
# through korvod's MCP server right after it (wall: it answers only once the
# service has every blob searchable), then korvo-backend's CPU time and peak
# RSS (/usr/bin/time -v, the service stopped after the search) and the size
# of its database.
#
# Usage: bench/backend/first_index.sh BUILD_DIR PROJECT_COPY [QUERY]
#   PROJECT_COPY is written to (.korvod/ is reset): use a private copy of the
#   corpus, e.g. the one bench/upload/scenarios.sh makes.
#   PERF=1 also records korvo-backend with perf (-e cpu-clock, call graphs)
#   into bench/out/first-index.perf.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=$(cd "${1:?build dir}" && pwd)
project=$(cd "${2:?project copy}" && pwd)
query="${3:-where are the page tables of a process walked}"
out="$repo/bench/out"
mkdir -p "$out"
data="$out/first-index-data"
rm -rf "$data" "$project/.korvod"
mkdir -p "$project/.korvod"

token="$(od -An -N24 -tx1 /dev/urandom | tr -d ' \n')"
log="$out/first-index-backend.log"
KORVO_BACKEND_TOKEN="$token" /usr/bin/time -v -o "$out/first-index-backend.time" \
  "$build/korvo-backend" --listen 127.0.0.1:0 --data-dir "$data" 2>"$log" &
wrapper=$!
url=""
for _ in $(seq 1 400); do
  url="$(grep -o 'http://127\.0\.0\.1:[0-9]*' "$log" | head -n1 || true)"
  [ -n "$url" ] && break
  sleep 0.05
done
[ -n "$url" ] || { echo "korvo-backend did not start" >&2; exit 1; }
backend=$(pgrep -P "$wrapper" -x korvo-backend)
trap 'kill "$backend" 2>/dev/null || true' EXIT
if [ "${PERF:-0}" = 1 ]; then
  perf record -e cpu-clock -g -p "$backend" -o "$out/first-index.perf" 2>/dev/null &
  perf_pid=$!
fi

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
t0=$(date +%s.%N)
(cd "$project" && SPDLOG_LEVEL=info NO_COLOR=1 /usr/bin/time -f 'KORVOD %e s wall, %U+%S s CPU, %M KiB peak' \
  "$build/korvod" --base-url "$url" --token "$token" --index-only) 2>"$out/first-index-korvod.log"
t1=$(date +%s.%N)
grep -o 'Indexed [0-9]* blobs.*' "$out/first-index-korvod.log" | tail -n1 || true
grep '^KORVOD' "$out/first-index-korvod.log"

fifo="$out/first-index-mcp.in"
rm -f "$fifo"
mkfifo "$fifo"
(cd "$project" && "$build/korvod" --base-url "$url" --token "$token" <"$fifo" >"$out/first-index-mcp.out" \
  2>"$out/first-index-mcp.err") &
korvod=$!
exec 3>"$fifo"
printf '%s\n' \
  '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}}' \
  '{"jsonrpc":"2.0","method":"notifications/initialized"}' \
  "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/call\",\"params\":{\"name\":\"search_context\",\"arguments\":{\"project_root_path\":\"$project\",\"query\":\"$query\"}}}" >&3
while ! grep -q '"id":2' "$out/first-index-mcp.out" 2>/dev/null; do
  kill -0 "$korvod" 2>/dev/null || break
  sleep 0.02
done
t2=$(date +%s.%N)
exec 3>&-
wait "$korvod" || true
rm -f "$fifo"
grep -q '"id":2' "$out/first-index-mcp.out" || { echo "the search did not answer" >&2; exit 1; }
echo "search answer: $(grep '"id":2' "$out/first-index-mcp.out" | grep -o 'Path: [^\\]*' | head -n3 | tr '\n' ' ')"

if [ "${PERF:-0}" = 1 ]; then
  kill -INT "$perf_pid"
  wait "$perf_pid" || true
fi
kill "$backend"
wait "$wrapper" || true
trap - EXIT
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
awk -v a="$t0" -v b="$t1" -v c="$t2" 'BEGIN {
  printf "index run %.1f s wall, search right after %.1f s, together %.1f s\n", b - a, c - b, c - a }'
awk -F': ' '/User time/ {u=$2} /System time/ {s=$2} /Maximum resident/ {r=$2}
  END { printf "korvo-backend %.1f CPU s (%.1f user + %.1f system), peak RSS %d MiB\n", u + s, u, s, r / 1024 }' \
  "$out/first-index-backend.time"
echo "database: $(du -sm "$data" | cut -f1) MiB ($(ls "$data" | tr '\n' ' '))"
