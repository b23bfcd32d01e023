#!/usr/bin/env bash
# Whole-process ping benchmark: pipes 20,000 ping requests (after initialize)
# through korvod in line framing and in header framing, and through a minimal
# stdio server built on the official MCP SDK, side by side in one hyperfine
# run. Every server must answer every request before it is timed.
# Usage: bench/ping/run.sh [N]   (results in bench/out/ping.md)
set -euo pipefail
cd "$(dirname "$0")/../.."
n=${1:-20000}
root=$PWD
out=$root/bench/out
mkdir -p "$out"

scripts/install-deps.sh --bench
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-bench --target korvod -j 2
(cd bench/ping && { [ -d node_modules ] && [ node_modules -nt package.json ] || npm ci --no-audit --no-fund --loglevel=error; })

node bench/ping/make_input.mjs "$n" "$out"
korvod="$root/build-bench/korvod --base-url http://127.0.0.1:9 --token bench"
sdk="node $root/bench/ping/sdk_server.mjs"

# Each server must give n + 1 replies (initialize and the pings).
check() {
  local name=$1 cmd=$2 input=$3 count
  count=$(sh -c "$cmd < $input" | grep -o '"result":{' | wc -l)
  if [ "$count" -ne $((n + 1)) ]; then
    echo "$name answered $count of $((n + 1)) requests" >&2
    exit 1
  fi
}
check korvod-line "$korvod" "$out/line.jsonl"
check korvod-header "$korvod" "$out/header.lsp"
check sdk-line "$sdk" "$out/line.jsonl"

hyperfine --warmup 1 --runs 10 --export-markdown "$out/ping.md" --export-json "$out/ping.json" \
  -n "korvod, line framing" "$korvod < $out/line.jsonl > /dev/null" \
  -n "korvod, header framing" "$korvod < $out/header.lsp > /dev/null" \
  -n "SDK stdio server, line framing" "$sdk < $out/line.jsonl > /dev/null"

node -e '
  const r = require(process.argv[1]).results, n = Number(process.argv[2]);
  const sdk = r[2].mean;
  for (const x of r)
    console.log(`${x.command}: ${(n / x.mean).toFixed(0)} requests/s (mean ${(x.mean * 1000).toFixed(1)} ms), ${(sdk / x.mean).toFixed(1)}x the SDK server`);
' "$out/ping.json" "$n"
