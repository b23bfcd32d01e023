#!/usr/bin/env bash
# Index benchmark: scanning plus processing (no upload) on real trees from
# Debian packages, side by side with `rg --files`, `git ls-files` and a
# single-pass read + SHA-256 of the same files, in one hyperfine run.
#
# Usage: bench/index/run.sh [go|linux]...   (default: go linux)
# Needs: scripts/install-deps.sh --bench (hyperfine, ripgrep, golang-1.19-src,
# linux-source-6.1). Corpora are prepared once under bench/corpora/ (ignored
# by git); results go to bench/out/.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
corpora="$repo/bench/corpora"
out="$repo/bench/out"
build="${BUILD_DIR:-$repo/build-bench}"
mkdir -p "$corpora" "$out"

cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target korvo_index_bench -j2
bench="$build/bench/index/korvo_index_bench"

git_index() {  # a git index, so that `git ls-files` has something to list
  local dir=$1
  [ -d "$dir/.git" ] && return
  git -C "$dir" init -q
  git -C "$dir" -c core.autocrlf=false add -A
}

prepare_go() {
  local dir="$corpora/go"
  if [ ! -d "$dir" ]; then
    # Fresh modification times (with nanoseconds), as a checkout has: the
    # package's whole-second times would make every run check file contents.
    cp -r --no-preserve=timestamps /usr/share/go-1.19/src "$dir.tmp"
    mv "$dir.tmp" "$dir"
  fi
  git_index "$dir"
}

prepare_linux() {
  local dir="$corpora/linux"
  if [ ! -d "$dir" ]; then
    rm -rf "$corpora/linux-source-6.1"
    tar -C "$corpora" --touch -xf /usr/src/linux-source-6.1.tar.xz
    # Debian's copy ends its root .gitignore with a packaging block that
    # ignores everything at the top level; without the cut nothing is listed.
    sed -i -e '/^# Debian packaging/,$d' "$corpora/linux-source-6.1/.gitignore"
    sed -i -e '${/^#$/d}' "$corpora/linux-source-6.1/.gitignore"
    mv "$corpora/linux-source-6.1" "$dir"
  fi
  git_index "$dir"
}

run() {
  local name=$1 dir="$corpora/$1"
  "prepare_$name"
  echo "== $name: $("$bench" scan "$dir")"
  "$bench" phases "$dir" | tee "$out/index-$name-phases.txt"
  hyperfine --warmup "${WARMUP:-1}" --runs "${RUNS:-5}" --style basic \
    --export-markdown "$out/index-$name.md" \
    --prepare "rm -f '$dir/.korvod/index.bin'" -n "korvo: first run (no index)" "$bench run '$dir'" \
    --prepare "rm -f '$dir/.korvod/index.bin'" -n "first run, content released once named (diagnostic)" "$bench run-drop '$dir'" \
    --prepare "true" -n "korvo: second run (no change)" "$bench carry '$dir'" \
    --prepare "true" -n "rg --files" "rg --files '$dir'" \
    --prepare "true" -n "git ls-files" "git -C '$dir' ls-files" \
    --prepare "true" -n "read + SHA-256 of the same files" "$bench read-sha '$dir'"
}

for corpus in "${@:-go linux}"; do
  for c in $corpus; do run "$c"; done
done
