#!/bin/sh
# Retrieval quality and latency of a korvo-backend build on one corpus.
#
#   bench/eval/run.sh BACKEND_BINARY go|py|linux [DATA_DIR] [korvo_eval options...]
#
# Starts BACKEND_BINARY on a free port with DATA_DIR (default a fresh
# temporary one, removed afterwards), uploads the corpus and asks the
# corpus's questions (bench/eval/<corpus>_doc.jsonl and <corpus>_hand.jsonl).
# SAMPLE=n: every n-th doc-comment question only.
# KORVO_EVAL: the korvo_eval binary (default build/bench/eval/korvo_eval).
# Corpora: go = /usr/share/go-1.19/src, py = /usr/lib/python3.11,
# linux = $LINUX_SRC (an unpacked linux-source-6.1; default bench/corpora/linux).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
backend=$1
corpus=$2
shift 2
data=""
if [ $# -gt 0 ] && [ "${1#--}" = "$1" ]; then data=$1; shift; fi
case $corpus in
  go) root=/usr/share/go-1.19/src ;;
  py) root=/usr/lib/python3.11 ;;
  linux) root=${LINUX_SRC:-$here/../corpora/linux} ;;
  *) echo "unknown corpus $corpus" >&2; exit 2 ;;
esac
tmp=""
if [ -z "$data" ]; then tmp=$(mktemp -d); data=$tmp; fi
KORVO_BACKEND_TOKEN=eval-token-$$-$(od -An -N12 -tx1 /dev/urandom | tr -d " \n")
export KORVO_BACKEND_TOKEN
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
"$backend" --listen 127.0.0.1:$port --data-dir "$data" 2>"$data/backend.log" &
pid=$!
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null; [ -n "$tmp" ] && rm -rf "$tmp"' EXIT
i=0
until python3 -c "import socket; socket.create_connection(('127.0.0.1',$port),1)" 2>/dev/null; do
  i=$((i+1)); [ $i -lt 100 ] || { echo "backend did not start" >&2; exit 1; }; sleep 0.1
done
# SAMPLE=n keeps every n-th doc-comment question (a quicker run).
qdir=$here
if [ -n "${SAMPLE:-}" ]; then
  qdir=$data/questions
  mkdir -p "$qdir"
  awk -v n="$SAMPLE" 'NR % n == 1' "$here/${corpus}_doc.jsonl" >"$qdir/${corpus}_doc.jsonl"
  cp "$here/${corpus}_hand.jsonl" "$qdir/"
fi
echo "load before: $(uptime)"
"${KORVO_EVAL:-build/bench/eval/korvo_eval}" --corpus "$root" --port "$port" --backend-pid $pid "$@" \
  "$qdir/${corpus}_doc.jsonl" "$qdir/${corpus}_hand.jsonl"
echo "load after: $(uptime)"
echo "database: $(du -sm "$data" | cut -f1) MB ($(ls "$data" | tr '\n' ' '))"
