#!/usr/bin/env bash
# Load figures of korvo-backend's HTTP front:
#  1. 200 concurrent authenticated clients on retrieval (wrk, 20 s);
#  2. one authenticated retrieval while N connections sit idle and N more
#     drip a request head one byte a second.
# Usage: bench/backend/load.sh [BACKEND_BINARY] [N]   (defaults build/korvo-backend, 500)
# Needs wrk, curl and node. Traffic stays on 127.0.0.1.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
backend=${1:-$root/build/korvo-backend}
n=${2:-500}
token=bench-token-0123456789abcdef
work=$(mktemp -d)
trap 'kill $pid 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT

ulimit -n "$(ulimit -Hn)"
KORVO_BACKEND_TOKEN=$token SPDLOG_LEVEL=warn "$backend" --listen 127.0.0.1:0 \
  --data-dir "$work/data" 2>"$work/log" &
pid=$!
for _ in $(seq 100); do
  port=$(sed -n 's/.*listening on http:\/\/127.0.0.1:\([0-9]*\).*/\1/p' "$work/log")
  [ -n "$port" ] && break
  sleep 0.1
done
url=http://127.0.0.1:$port
node "$here/load_setup.mjs" "$url" "$token" "$root/src" "$work/body.json"

echo "== 200 clients, 20 s, POST /agents/codebase-retrieval"
BODY_FILE=$work/body.json TOKEN=$token wrk -t2 -c200 -d20s --timeout 10s \
  -s "$here/load.lua" "$url"

echo "== one retrieval with $n idle and $n slow connections open"
fds=()
for _ in $(seq "$n"); do exec {fd}<>"/dev/tcp/127.0.0.1/$port"; fds+=("$fd"); done
slow=()
for _ in $(seq "$n"); do exec {fd}<>"/dev/tcp/127.0.0.1/$port"; slow+=("$fd"); done
head="POST /agents/codebase-retrieval HTTP/1.1"
for i in 0 1 2; do
  for fd in "${slow[@]}"; do printf '%s' "${head:$i:1}" >&"$fd" 2>/dev/null || true; done
  curl -s -o /dev/null -w "answer %{http_code} in %{time_total} s\n" --max-time 30 \
    -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
    --data-binary "@$work/body.json" "$url/agents/codebase-retrieval" || echo "no answer in 30 s"
  sleep 1
done
for fd in "${fds[@]}" "${slow[@]}"; do exec {fd}>&-; done
