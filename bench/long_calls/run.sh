#!/usr/bin/env bash
# Long-call benchmark: korvod, driven by the official MCP SDK client, indexes
# a real tree into a local korvo-backend for the first time and is measured
# while it works: ping latency during the whole first index (median and
# maximum), time from cancelling the call to the next call's answer, time
# from SIGTERM to exit, and how much of the upload the run after the SIGTERM
# skipped because the stopped run had saved it.
#
# Usage: bench/long_calls/run.sh [linux|go]   (default: linux)
# Corpora: a hard-linked copy (bench/corpora/calls-<name>) of
# bench/corpora/<name> as bench/index/run.sh prepares it, or of
# $CORPUS_DIR when set (any prepared tree, only read). Results go to
# bench/out/long_calls-<name>.json.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
name=${1:-linux}
corpora="$repo/bench/corpora"
out="$repo/bench/out"
build="${BUILD_DIR:-$repo/build}"
mkdir -p "$corpora" "$out"

cmake --build "$build" --target korvod korvo-backend -j2 >/dev/null
source_dir="${CORPUS_DIR:-$corpora/$name}"
[ -d "$source_dir" ] || { echo "no corpus at $source_dir (run bench/index/run.sh $name first)"; exit 1; }
copy="$corpora/calls-$name"
rm -rf "$copy"
cp -al "$source_dir" "$copy"
rm -rf "$copy/.korvod"

(cd "$repo/tests/node" && [ -d node_modules ] || npm ci --no-audit --no-fund --loglevel=error)
NODE_PATH="$repo/tests/node/node_modules" KORVOD="$build/korvod" KORVO_BACKEND="$build/korvo-backend" \
  node "$here/measure.mjs" "$copy" "$out/long_calls-$name.json"
rm -rf "$copy"
