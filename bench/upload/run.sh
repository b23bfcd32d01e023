#!/usr/bin/env bash
# Upload benchmark: `korvod --index-only` indexing a real tree into a local
# korvo-backend, first run (empty index, empty backend: every blob is
# uploaded) and second run (no change: nothing is uploaded). Reports wall
# time, blobs per second, korvod's CPU time and peak resident memory, the
# phase times from korvod's log, and the backend's CPU time during the run;
# then times the no-change run side by side with the local-index benchmark's
# no-change run (scan + process + save, no service) in one hyperfine run.
#
# Usage: bench/upload/run.sh [go|linux]...   (default: go linux)
# Needs: scripts/install-deps.sh --bench. Corpora are prepared as
# bench/index/run.sh does, under bench/corpora/; this benchmark works on
# hard-linked copies (bench/corpora/upload-*) so that its .korvod/index.bin
# never meets the index benchmark's. Results go to bench/out/.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
corpora="$repo/bench/corpora"
out="$repo/bench/out"
build="${BUILD_DIR:-$repo/build-upload-rel}"
mkdir -p "$corpora" "$out"

cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target korvod korvo-backend korvo_index_bench -j2
korvod="$build/korvod"
backend="$build/korvo-backend"
index_bench="$build/bench/index/korvo_index_bench"

prepare_go() {
  local dir="$corpora/go"
  if [ ! -d "$dir" ]; then
    # Fresh modification times with nanoseconds, as a checkout has.
    cp -r --no-preserve=timestamps /usr/share/go-1.19/src "$dir.tmp"
    mv "$dir.tmp" "$dir"
  fi
}

prepare_linux() {
  local dir="$corpora/linux"
  if [ ! -d "$dir" ]; then
    rm -rf "$corpora/linux-source-6.1"
    tar -C "$corpora" --touch -xf /usr/src/linux-source-6.1.tar.xz
    # Debian's packaging block at the end of the root .gitignore ignores the
    # whole top level; cut it, or nothing is indexed.
    sed -i -e '/^# Debian packaging/,$d' "$corpora/linux-source-6.1/.gitignore"
    sed -i -e '${/^#$/d}' "$corpora/linux-source-6.1/.gitignore"
    mv "$corpora/linux-source-6.1" "$dir"
  fi
}

# CPU ticks (user + system) of a process so far.
ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

# Seconds between the first log lines containing $2 and $3 in log file $1.
phase() {
  awk -v a="$2" -v b="$3" '
    function t(line,  s) { s = substr(line, 12, 15); split(s, p, ":"); return p[1]*3600 + p[2]*60 + p[3] }
    index($0, a) && !ta { ta = t($0) }
    index($0, b) && !tb { tb = t($0) }
    END { if (ta && tb) printf "%.2f", tb - ta; else printf "n/a" }' "$1"
}

start_backend() {  # sets backend_pid and url
  local data=$1 log=$2
  rm -rf "$data"
  token="$(od -An -N24 -tx1 /dev/urandom | tr -d ' \n')"
  KORVO_BACKEND_TOKEN="$token" "$backend" --listen 127.0.0.1:0 --data-dir "$data" 2>"$log" &
  backend_pid=$!
  url=""
  for _ in $(seq 1 400); do
    url="$(grep -o 'http://127\.0\.0\.1:[0-9]*' "$log" | head -n1 || true)"
    [ -n "$url" ] && return
    sleep 0.05
  done
  echo "korvo-backend did not start" >&2
  cat "$log" >&2
  exit 1
}

# One korvod --index-only run in $dir; prints a result line.
index_run() {
  local label=$1 dir=$2 log=$3
  local before after status
  before=$(ticks "$backend_pid")
  (cd "$dir" && SPDLOG_LEVEL=info NO_COLOR=1 exec /usr/bin/time -f 'TIME %e %U %S %M' \
    "$korvod" --base-url "$url" --token "$token" --index-only) 2>"$log" &
  local time_pid=$! korvod_pid="" upload_ticks=""
  while [ -z "$korvod_pid" ] && kill -0 "$time_pid" 2>/dev/null; do
    korvod_pid=$(pgrep -P "$time_pid" || true)
  done
  # korvod's CPU ticks when the upload starts, to split its CPU time by phase.
  while [ -n "$korvod_pid" ] && [ -z "$upload_ticks" ] && kill -0 "$korvod_pid" 2>/dev/null; do
    if grep -q -m1 'Uploading .* batches' "$log"; then upload_ticks=$(ticks "$korvod_pid" || true); fi
    sleep 0.02
  done
  set +e
  wait "$time_pid"
  status=$?
  set -e
  after=$(ticks "$backend_pid")
  local hz wall user sys rss blobs
  hz=$(getconf CLK_TCK)
  read -r wall user sys rss < <(grep '^TIME ' "$log" | cut -d' ' -f2-)
  blobs=$(grep -o 'new: [0-9]*)' "$log" | tail -n1 | tr -dc '0-9')
  printf '%-22s status %d  wall %6.2fs  new blobs %7s  blobs/s %8s  korvod cpu %6.2fs  peak RSS %5d MiB  backend cpu %6.2fs\n' \
    "$label" "$status" "$wall" "$blobs" \
    "$(awk -v n="$blobs" -v w="$wall" 'BEGIN { if (w > 0 && n > 0) printf "%.0f", n / w; else printf "-" }')" \
    "$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", u + s }')" \
    "$((rss / 1024))" \
    "$(awk -v t=$((after - before)) -v hz="$hz" 'BEGIN { printf "%.2f", t / hz }')"
  printf '%-22s phases: scan %ss, process %ss, upload + save %ss\n' "" \
    "$(phase "$log" "Scanning files..." "Found ")" \
    "$(phase "$log" "Found " "Incremental indexing")" \
    "$(phase "$log" "Incremental indexing" "Indexing complete")"
  if [ -n "$upload_ticks" ]; then
    printf '%-22s korvod cpu during the upload phase %.2fs (upload phase wall %ss)\n' "" \
      "$(awk -v u="$user" -v s="$sys" -v t="$upload_ticks" -v hz="$hz" 'BEGIN { print u + s - t / hz }')" \
      "$(phase "$log" "Uploading " "Indexing complete")"
  fi
}

run() {
  local name=$1
  "prepare_$name"
  local src="$corpora/$name" dir="$corpora/upload-$name"
  [ -d "$dir" ] || cp -al "$src" "$dir"
  rm -rf "$dir/.korvod"
  mkdir -p "$dir/.korvod"  # present up front: korvod leaves .gitignore alone

  start_backend "$out/upload-backend-$name" "$out/upload-backend-$name.log"
  trap 'kill $backend_pid 2>/dev/null || true' EXIT
  {
    echo "== $name ($(nproc) cores)"
    index_run "first run (upload all)" "$dir" "$out/upload-$name-first.log"
    index_run "second run (no change)" "$dir" "$out/upload-$name-second.log"
  } | tee "$out/upload-$name.txt"

  hyperfine --warmup 1 --runs "${RUNS:-5}" --style basic \
    --export-markdown "$out/upload-$name-nochange.md" \
    -n "korvod --index-only (no change)" \
    "cd '$dir' && '$korvod' --base-url '$url' --token '$token' --index-only" \
    -n "local index only (no change)" "'$index_bench' run '$dir'"

  kill "$backend_pid" 2>/dev/null || true
  wait "$backend_pid" 2>/dev/null || true
  trap - EXIT
}

for corpus in "${@:-go linux}"; do
  for c in $corpus; do run "$c"; done
done
