#!/usr/bin/env bash
# The main job on one machine: installs what the build needs, builds korvod and
# korvo-backend, starts korvo-backend on loopback with a freshly generated
# token, and asks korvod's search_context (over MCP on stdin/stdout) a
# natural-language question about a project, printing the retrieval text.
#
# Usage: scripts/demo.sh [PROJECT_DIR] [QUERY]
#   PROJECT_DIR  the project to index (default: this repository)
#   QUERY        the question (default: how the upload adapts its concurrency)
# Set SPDLOG_LEVEL=info to watch korvod index and upload; BUILD_DIR picks the
# build directory (default: build).
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
project="$(cd "${1:-$repo}" && pwd)"
query="${2:-How does the upload decide how many batches to send at once?}"

cd "$repo"
build="${BUILD_DIR:-build}"
if [ ! -x "$build/korvod" ] || [ ! -x "$build/korvo-backend" ]; then
  echo "demo: the first build takes a few minutes (about 100 files on 2 cores); later runs reuse it." >&2
fi
scripts/install-deps.sh
# A new build directory is configured as MinSizeRel (-Os, no debug
# information): it compiles in about 60% of the CPU time of the default
# RelWithDebInfo (bench/README.md, "Build time"). An existing one keeps its
# type; only the two programs are built, no tests.
build_type=()
[ -f "$build/CMakeCache.txt" ] || build_type=(-DCMAKE_BUILD_TYPE=MinSizeRel)
cmake -S . -B "$build" -G Ninja "${build_type[@]}" >/dev/null
cmake --build "$build" --target korvod korvo-backend >&2

work="$(mktemp -d "${TMPDIR:-/tmp}/korvo-demo.XXXXXX")"
backend_pid=""
cleanup() {
  if [ -n "$backend_pid" ]; then
    kill "$backend_pid" 2>/dev/null || true
    wait "$backend_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# A random bearer token for this run only; it reaches both programs through
# their environment (KORVO_BACKEND_TOKEN, KORVO_TOKEN), never the process
# list. The backend keeps its blobs in its default data directory, so that
# they stay in step with the project's .korvod/index.bin across demo runs
# (korvod uploads only what that index says the service lacks). A new, empty
# store makes that index stale: drop it.
data_dir="${XDG_DATA_HOME:-$HOME/.local/share}/korvo-backend"
[ -e "$data_dir" ] || rm -f "$project/.korvod/index.bin"
token="$(od -An -N24 -tx1 /dev/urandom | tr -d ' \n')"
KORVO_BACKEND_TOKEN="$token" "$build/korvo-backend" --listen 127.0.0.1:0 --data-dir "$data_dir" \
  2>"$work/backend.log" &
backend_pid=$!

url=""
for _ in $(seq 1 200); do
  url="$(grep -o 'listening on http://127\.0\.0\.1:[0-9]*' "$work/backend.log" | head -n1 | cut -d' ' -f3 || true)"
  [ -n "$url" ] && break
  if ! kill -0 "$backend_pid" 2>/dev/null; then
    echo "demo: korvo-backend did not start:" >&2
    cat "$work/backend.log" >&2
    exit 1
  fi
  sleep 0.05
done
if [ -z "$url" ]; then
  echo "demo: korvo-backend did not report its address" >&2
  exit 1
fi
echo "korvo-backend at $url; indexing $project" >&2

# Two JSON-RPC lines (initialize, then the search), built by node so that any
# path or query is escaped correctly; korvod answers each on one line.
requests="$(node -e '
  const [root, query] = process.argv.slice(1);
  const lines = [
    {jsonrpc: "2.0", id: 1, method: "initialize",
     params: {protocolVersion: "2024-11-05", capabilities: {}, clientInfo: {name: "demo", version: "1"}}},
    {jsonrpc: "2.0", id: 2, method: "tools/call",
     params: {name: "search_context", arguments: {project_root_path: root, query}}},
  ];
  process.stdout.write(lines.map((l) => JSON.stringify(l)).join("\n") + "\n");
' "$project" "$query")"

# korvod runs until its input ends, and the end of its input also stops a
# call still running: the input stays open until the search has answered.
mkfifo "$work/korvod.in"
KORVO_TOKEN="$token" "$build/korvod" --base-url "$url" <"$work/korvod.in" >"$work/replies" &
korvod_pid=$!
exec 3>"$work/korvod.in"
printf '%s\n' "$requests" >&3
while kill -0 "$korvod_pid" 2>/dev/null && ! grep -q '"id":2' "$work/replies"; do sleep 0.1; done
exec 3>&-
wait "$korvod_pid" || true
replies="$(cat "$work/replies")"

printf 'Query: %s\n\n' "$query"
printf '%s\n' "$replies" | node -e '
  let input = "";
  process.stdin.on("data", (d) => (input += d));
  process.stdin.on("end", () => {
    for (const line of input.split("\n")) {
      if (!line.trim()) continue;
      const msg = JSON.parse(line);
      if (msg.id !== 2) continue;
      if (msg.error) { console.error("demo: " + JSON.stringify(msg.error)); process.exit(1); }
      const text = msg.result.content.map((c) => c.text).join("\n");
      console.log(text);
      process.exit(text.startsWith("Error: ") ? 1 : 0);
    }
    console.error("demo: korvod gave no answer to the search");
    process.exit(1);
  });
'
