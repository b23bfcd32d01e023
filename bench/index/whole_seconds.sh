#!/usr/bin/env bash
# No-change runs on a tree unpacked from a tar archive (whole-second
# modification times, as the archive keeps them) and on a copy of it with
# fresh times, each against `rg --files` over the same tree.
#
# Usage: bench/index/whole_seconds.sh
#   CORPORA=dir   where the two trees go (default bench/corpora): linux-tar
#                 and linux-tar-fresh, about 1.3 GB each
#   RUNS=n PAIRS=n  hyperfine runs (default 10) and paired runs (default 10)
# Needs: scripts/install-deps.sh --bench (hyperfine, ripgrep, linux-source-6.1).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
corpora="${CORPORA:-$repo/bench/corpora}"
out="$repo/bench/out"
build="${BUILD_DIR:-$repo/build-bench}"
mkdir -p "$corpora" "$out"

cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target korvo_index_bench korvod -j2
bench="$build/bench/index/korvo_index_bench"
korvod="$build/korvod"

tar_tree="$corpora/linux-tar"
fresh_tree="$corpora/linux-tar-fresh"
if [ ! -d "$tar_tree" ]; then
  rm -rf "$tar_tree.tmp" && mkdir -p "$tar_tree.tmp"
  # No --touch: the files keep the archive's whole-second times.
  tar -C "$tar_tree.tmp" -xf /usr/src/linux-source-6.1.tar.xz
  # Debian's copy ends its root .gitignore with a packaging block that
  # ignores everything at the top level; cut it, or nothing is listed.
  gi="$tar_tree.tmp/linux-source-6.1/.gitignore"
  sed -i -e '/^# Debian packaging/,$d' "$gi"
  sed -i -e '${/^#$/d}' "$gi"
  mv "$tar_tree.tmp/linux-source-6.1" "$tar_tree" && rmdir "$tar_tree.tmp"
fi
if [ ! -d "$fresh_tree" ]; then
  cp -r --no-preserve=timestamps "$tar_tree" "$fresh_tree.tmp"
  rm -rf "$fresh_tree.tmp/.korvod"
  mv "$fresh_tree.tmp" "$fresh_tree"
fi

for tree in "$tar_tree" "$fresh_tree"; do
  name=$(basename "$tree")
  whole=$(find "$tree" -type f -newermt @0 -printf '%T@\n' | grep -c '\.0000000000$' || true)
  echo "== $name: $("$bench" scan "$tree"), $whole files with whole-second times"
  # The first run writes the index; the runs timed below change nothing.
  "$bench" run "$tree" >/dev/null
  (cd "$tree" && "$korvod" --base-url http://127.0.0.1:9 --token bench --index-only)
  hyperfine --warmup 2 --runs "${RUNS:-10}" --style basic --export-markdown "$out/whole-seconds-$name.md" \
    -n "korvo_index_bench carry (no change)" "$bench carry '$tree'" \
    -n "korvod --index-only (no change)" \
    "cd '$tree' && '$korvod' --base-url http://127.0.0.1:9 --token bench --index-only" \
    -n "rg --files" "rg --files '$tree' >/dev/null"
  echo "paired, korvo_index_bench carry / rg --files:"
  "$here/paired.py" "${PAIRS:-10}" "$bench carry '$tree'" "rg --files '$tree'"
  echo "paired, korvod --index-only / rg --files:"
  "$here/paired.py" "${PAIRS:-10}" \
    "cd '$tree' && '$korvod' --base-url http://127.0.0.1:9 --token bench --index-only" "rg --files '$tree'"
done
