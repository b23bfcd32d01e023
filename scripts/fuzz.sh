#!/usr/bin/env bash
# Runs the libFuzzer targets of a clang sanitizer build (fuzz/) for a bounded
# time each, starting from their seed corpora in fuzz/corpus/<target>/, which
# are replayed first. New coverage goes to a scratch folder, never into the
# repository. A crash, sanitizer report, time-out or memory blow-up fails the
# run and leaves the input in fuzz/corpus/<target>/ (crash-<sha1>, ...): fix
# the fault and commit the input with the fix, so every later run replays it.
# Prints executions, executions per second and time per target.
# Usage: scripts/fuzz.sh [build-dir] [seconds-per-target] [target...]
#   e.g. scripts/fuzz.sh build-fuzz 300 gitignore
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-fuzz}
seconds=${2:-30}
shift $(( $# < 2 ? $# : 2 ))

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for f in "$build"/fuzz/fuzz_*; do
    [ -x "$f" ] && targets+=("$(basename "$f" | sed 's/^fuzz_//')")
  done
fi
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no fuzz targets in $build/fuzz (a clang build with -DKORVO_SANITIZE=ON makes them)" >&2
  exit 1
fi

# Symbolised stack traces: the sanitizers look for llvm-symbolizer.
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ]; then
  for s in llvm-symbolizer-19 llvm-symbolizer; do
    if command -v "$s" >/dev/null 2>&1; then export ASAN_SYMBOLIZER_PATH=$(command -v "$s"); break; fi
  done
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failed=()
printf '%-16s %10s %10s %8s\n' target runs runs/s seconds
for t in "${targets[@]}"; do
  corpus=fuzz/corpus/$t
  mkdir -p "$corpus" "$scratch/$t"
  log=$scratch/$t.log
  start=$(date +%s)
  # Leaks are checked by the unit tests' sanitizer run; here they would stop
  # the run at the harnesses' process-wide servers and caches.
  if ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
     "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
       -print_final_stats=1 -artifact_prefix="$corpus/" "$scratch/$t" "$corpus" >"$log" 2>&1; then
    status=ok
  else
    status=FAILED
    failed+=("$t")
  fi
  end=$(date +%s)
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  printf '%-16s %10s %10s %8s %s\n' "$t" "${runs:-?}" "${rate:-?}" "$((end - start))" \
    "$([ $status = ok ] || echo FAILED)"
  if [ $status != ok ]; then
    echo "---- fuzz_$t output (last 60 lines) ----"
    tail -n 60 "$log"
    echo "---- the input is in $corpus/ (crash-*, timeout-*, oom-* or leak-*) ----"
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failed: ${failed[*]}" >&2
  exit 1
fi
