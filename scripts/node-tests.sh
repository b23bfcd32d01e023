#!/usr/bin/env bash
# Runs the Node-based tests under tests/node against the binaries of a build
# directory (default: build). Installs the pinned npm packages on first use.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
export KORVOD="$PWD/$build/korvod" KORVO_BACKEND="$PWD/$build/korvo-backend"
cd tests/node
if [ ! -d node_modules ] || [ package.json -nt node_modules ]; then
  if [ -f package-lock.json ]; then npm ci --no-audit --no-fund --loglevel=error; else npm install --no-audit --no-fund --loglevel=error; fi
fi
shopt -s nullglob
files=(*.test.mjs)
[ ${#files[@]} -eq 0 ] && { echo "no node tests"; exit 0; }
node --test --test-concurrency=1 "${files[@]}"
