#!/usr/bin/env bash
# Fails when a tracked C++ file differs from what clang-format makes of it
# under the repository's .clang-format, and names the files. To fix:
#   git ls-files '*.cpp' '*.h' | xargs clang-format-19 -i
set -euo pipefail
cd "$(dirname "$0")/.."
format=${CLANG_FORMAT:-clang-format-19}
command -v "$format" >/dev/null || { echo "check-format: $format is missing" >&2; exit 1; }
# One process for all files; its warnings start with "<file>:<line>:<col>:".
bad=$(git ls-files -z '*.cpp' '*.h' | xargs -0 "$format" --dry-run 2>&1 |
  sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: warning:.*/\1/p' | sort -u)
if [ -n "$bad" ]; then
  echo "check-format: not formatted with $format (.clang-format):" >&2
  printf '  %s\n' $bad >&2
  exit 1
fi
