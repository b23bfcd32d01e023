#!/usr/bin/env bash
# Index-run scenarios on a real tree, `korvod --index-only` into a fresh local
# korvo-backend, one after another on one private copy of the corpus:
#   1. first run (everything uploaded): wall time, korvod peak RSS
#   2. a run killed with SIGKILL at about half of its batches, then a
#      complete run: how many blobs the second one sent
#   3. no-change run
#   4. every file touched (same content): wall time, blobs sent (0 wanted)
#   5. a "branch switch": 50 files replaced by edited copies, then the
#      originals put back (new times): blobs sent by each run
#
# Usage: bench/upload/scenarios.sh [linux|go]   (default: linux)
# Needs a built tree (BUILD_DIR, default build/) and the corpora under
# CORPORA (default /work/corpora: linux with the packaging block of the root
# .gitignore cut, go). The copy goes to bench/corpora/scenario-<name> (a real
# copy: touching files must not change the shared corpus). Results go to
# bench/out/scenarios-<name>.txt.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build="$(cd "${BUILD_DIR:-$repo/build}" && pwd)"  # the runs cd into the corpus
corpora="${CORPORA:-/work/corpora}"
out="$repo/bench/out"
name="${1:-linux}"
mkdir -p "$out" "$repo/bench/corpora"
korvod="$build/korvod"
backend="$build/korvo-backend"

dir="$repo/bench/corpora/scenario-$name"
if [ ! -d "$dir" ]; then
  cp -r --no-preserve=timestamps "$corpora/$name" "$dir.tmp"
  mv "$dir.tmp" "$dir"
fi
rm -rf "$dir/.korvod"
mkdir -p "$dir/.korvod"

data="$out/scenario-backend-$name"
rm -rf "$data"
token="$(od -An -N24 -tx1 /dev/urandom | tr -d ' \n')"
KORVO_BACKEND_TOKEN="$token" "$backend" --listen 127.0.0.1:0 --data-dir "$data" 2>"$out/scenario-backend-$name.log" &
backend_pid=$!
trap 'kill $backend_pid 2>/dev/null || true' EXIT
url=""
for _ in $(seq 1 400); do
  url="$(grep -o 'http://127\.0\.0\.1:[0-9]*' "$out/scenario-backend-$name.log" | head -n1 || true)"
  [ -n "$url" ] && break
  sleep 0.05
done
[ -n "$url" ] || { echo "korvo-backend did not start" >&2; exit 1; }

report="$out/scenarios-$name.txt"
: >"$report"

# run LABEL: one complete run; prints wall, peak RSS, status and blob counts.
run() {
  local label=$1 log="$out/scenario-$name-$1.log" status
  set +e
  (cd "$dir" && SPDLOG_LEVEL=info NO_COLOR=1 exec /usr/bin/time -f 'TIME %e %M' \
    "$korvod" --base-url "$url" --token "$token" --index-only) 2>"$log"
  status=$?
  set -e
  local wall rss summary
  read -r wall rss < <(grep '^TIME ' "$log" | cut -d' ' -f2-)
  summary=$(grep -o 'Indexed [0-9]* blobs.*' "$log" | tail -n1)
  printf '%-24s status %d  wall %7.2fs  peak RSS %5d MiB  %s\n' "$label" "$status" "$wall" "$((rss / 1024))" \
    "$summary" | tee -a "$report"
}

# 1. first run
run first

# 2. a second project copy's first run killed half-way, then a complete run.
rm -rf "$dir/.korvod" "$data.kill"
mkdir -p "$dir/.korvod"
KORVO_BACKEND_TOKEN="$token" "$backend" --listen 127.0.0.1:0 --data-dir "$data.kill" 2>"$out/scenario-backend-$name-kill.log" &
kill_backend=$!
kurl=""
for _ in $(seq 1 400); do
  kurl="$(grep -o 'http://127\.0\.0\.1:[0-9]*' "$out/scenario-backend-$name-kill.log" | head -n1 || true)"
  [ -n "$kurl" ] && break
  sleep 0.05
done
klog="$out/scenario-$name-killed.log"
(cd "$dir" && SPDLOG_LEVEL=info NO_COLOR=1 exec "$korvod" --base-url "$kurl" --token "$token" --index-only) 2>"$klog" &
kpid=$!
# The first run's batch count: a first index starts uploading before it has
# counted its batches, so its own log gives no total to halve.
total=$(grep -c 'Starting batch' "$out/scenario-$name-first.log" || true)
while kill -0 "$kpid" 2>/dev/null; do
  if grep -q "Starting batch $((total / 2))/" "$klog"; then
    kill -9 "$kpid"
    break
  fi
  sleep 0.05
done
wait "$kpid" 2>/dev/null || true
sent_before=$(grep -c 'Starting batch' "$klog" || true)
echo "killed after starting $sent_before of $total batches" | tee -a "$report"
url_saved=$url
url=$kurl
run after-kill
url=$url_saved
kill "$kill_backend" 2>/dev/null || true
wait "$kill_backend" 2>/dev/null || true
rm -rf "$data.kill"

# 3. no change (the index of the completed run above is current)
run no-change
# 4. every file touched, same content
find -H "$dir" -path "$dir/.korvod" -prune -o -type f -print0 | xargs -0 touch
run touch-all
run no-change-2

# 5. a branch switch: 50 files edited, then switched back
mapfile -t picked < <(find -H "$dir" -path "$dir/.korvod" -prune -o -type f -name '*.c' -size -60k -print | sort | head -n 50)
mkdir -p "$out/scenario-$name-orig"
for f in "${picked[@]}"; do
  cp "$f" "$out/scenario-$name-orig/$(echo "$f" | md5sum | cut -c1-16)"
  printf '/* changed on the other branch */\n' >>"$f"
done
run switch-away
for f in "${picked[@]}"; do
  cp "$out/scenario-$name-orig/$(echo "$f" | md5sum | cut -c1-16)" "$f"
done
run switch-back
rm -rf "$out/scenario-$name-orig"
