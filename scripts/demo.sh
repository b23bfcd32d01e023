#!/usr/bin/env bash
# Builds korvod and shows it answering initialize and tools/list over stdio.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target korvod korvo-backend
printf '%s\n' '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{}}' \
              '{"jsonrpc":"2.0","id":2,"method":"tools/list"}' |
  build/korvod --base-url http://127.0.0.1:1 --token demo
