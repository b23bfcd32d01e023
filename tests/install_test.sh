#!/usr/bin/env bash
# Installs a build into a temporary prefix, checks what landed there, then
# starts the installed korvo-backend with the ExecStart line of its installed
# systemd user unit and has the installed korvod, given no options and no
# token, index a project and answer a search through it. Both run in a
# private network namespace, so that the unit's fixed 127.0.0.1:8765 is free
# whatever else runs on this machine. Exit 77 (skipped) where no network
# namespace can be made.
#
# Usage: tests/install_test.sh BUILD_DIR
set -euo pipefail
build="$(cd "$1" && pwd)"
work="$(mktemp -d "${TMPDIR:-/tmp}/korvo-install-test.XXXXXX")"
trap 'rm -rf "$work"' EXIT
fail() { echo "install test: $*" >&2; exit 1; }

prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
for f in bin/korvod bin/korvo-backend lib/systemd/user/korvo-backend.service \
         share/man/man1/korvod.1 share/man/man1/korvo-backend.1; do
  [ -e "$prefix/$f" ] || fail "$f is not installed"
done
for page in korvod korvo-backend; do
  warnings="$(groff -man -z -ww "$prefix/share/man/man1/$page.1" 2>&1)"
  [ -z "$warnings" ] || fail "man page $page.1: $warnings"
done

unit="$prefix/lib/systemd/user/korvo-backend.service"
exec_start="$(sed -n 's/^ExecStart=//p' "$unit")"
case "$exec_start" in
  "$prefix/bin/korvo-backend "*) ;;
  *) fail "ExecStart does not run the installed korvo-backend: $exec_start" ;;
esac
grep -qx 'WantedBy=default.target' "$unit" || fail "the unit is not wanted by the user's default target"

"$prefix/bin/korvod" --version | grep -Eq '^korvod [0-9]+\.[0-9]+\.[0-9]+$' || fail "korvod --version"
"$prefix/bin/korvo-backend" --version | grep -Eq '^korvo-backend [0-9]+\.[0-9]+\.[0-9]+$' \
  || fail "korvo-backend --version"

if ! unshare -rn true 2>/dev/null; then
  echo "install test: SKIPPED the start (no network namespace here)"
  exit 77
fi

mkdir -p "$work/home" "$work/project/src"
printf 'int add(int a, int b) { return a + b; }\n' > "$work/project/src/add.c"
export WORK="$work" PREFIX="$prefix" EXEC_START="$exec_start"
unshare -rn bash -euo pipefail -c '
  fail() { echo "install test: $*" >&2; exit 1; }
  ip link set lo up
  # A user with nothing configured: no token anywhere, a fresh home.
  unset KORVO_BACKEND_TOKEN KORVO_TOKEN KORVO_BASE_URL XDG_CONFIG_HOME XDG_DATA_HOME SPDLOG_LEVEL
  export HOME="$WORK/home" NO_COLOR=1
  # The unit line as systemd would run it: words split on blanks, no shell.
  read -r -a command <<<"$EXEC_START"
  "${command[@]}" 2>"$WORK/backend.log" &
  backend=$!
  trap "kill $backend 2>/dev/null; wait $backend 2>/dev/null || true" EXIT
  for _ in $(seq 1 400); do
    grep -q "listening on http://127.0.0.1:8765" "$WORK/backend.log" && break
    kill -0 $backend 2>/dev/null || { cat "$WORK/backend.log" >&2; fail "korvo-backend stopped"; }
    sleep 0.05
  done
  grep -q "listening on http://127.0.0.1:8765" "$WORK/backend.log" || fail "korvo-backend did not listen"
  token_file="$HOME/.config/korvo-backend/token"
  grep -qF "created a token in $token_file" "$WORK/backend.log" || fail "the token file was not announced"
  [ "$(stat -c %a "$token_file")" = 600 ] || fail "token file mode $(stat -c %a "$token_file")"
  [ "$(stat -c %a "$(dirname "$token_file")")" = 700 ] || fail "token directory is not private"
  if grep -qF "$(cat "$token_file")" "$WORK/backend.log"; then fail "the token itself was logged"; fi

  cd "$WORK/project"
  "$PREFIX/bin/korvod" --index-only >"$WORK/index.out" 2>"$WORK/index.err" \
    || { cat "$WORK/index.err" >&2; fail "korvod --index-only without options failed"; }
  # The server runs until its input ends, which would also cancel a call
  # still running: the input stays open until the answer is there.
  mkfifo "$WORK/mcp.in"
  "$PREFIX/bin/korvod" <"$WORK/mcp.in" >"$WORK/mcp.out" 2>"$WORK/mcp.err" &
  korvod=$!
  exec 3>"$WORK/mcp.in"
  printf "%s\n" \
    "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"2024-11-05\",\"capabilities\":{},\"clientInfo\":{\"name\":\"t\",\"version\":\"1\"}}}" \
    "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}" \
    "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/call\",\"params\":{\"name\":\"search_context\",\"arguments\":{\"project_root_path\":\"$WORK/project\",\"query\":\"add two numbers\"}}}" \
    >&3
  for _ in $(seq 1 1200); do
    grep -q "\"id\":2" "$WORK/mcp.out" && break
    kill -0 $korvod 2>/dev/null || break
    sleep 0.05
  done
  exec 3>&-
  wait $korvod || { cat "$WORK/mcp.err" >&2; fail "korvod server"; }
  grep "\"id\":2" "$WORK/mcp.out" | grep -q "add.c" \
    || { cat "$WORK/mcp.out" "$WORK/mcp.err" >&2; fail "the search did not find src/add.c"; }
  # --version names the release the server announces to its clients.
  served="$(grep "\"id\":1" "$WORK/mcp.out" | sed -n "s/.*\"serverInfo\":{\"name\":\"korvod\",\"version\":\"\([^\"]*\)\".*/\1/p")"
  [ "$("$PREFIX/bin/korvod" --version)" = "korvod $served" ] || fail "--version differs from serverInfo ($served)"
'

# scripts/install.sh as a user runs it, with no systemd user manager: it
# installs under PREFIX, starts korvo-backend in the background and prints
# the client block, whose korvod then searches with no token given.
repo="$(cd "$(dirname "$0")/.." && pwd)"
mkdir -p "$work/home2" "$work/runtime"
export REPO="$repo" BUILD="$build" PREFIX2="$work/prefix2"
unshare -rn bash -euo pipefail -c '
  fail() { echo "install test: $*" >&2; exit 1; }
  ip link set lo up
  unset KORVO_BACKEND_TOKEN KORVO_TOKEN KORVO_BASE_URL XDG_CONFIG_HOME XDG_DATA_HOME XDG_STATE_HOME \
    SPDLOG_LEVEL DBUS_SESSION_BUS_ADDRESS
  export HOME="$WORK/home2" XDG_RUNTIME_DIR="$WORK/runtime" NO_COLOR=1
  trap "pkill -f \"^$PREFIX2/bin/korvo-backend\" || true" EXIT
  PREFIX="$PREFIX2" BUILD_DIR="$BUILD" KORVO_SKIP_DEPS=1 "$REPO/scripts/install.sh" cursor \
    >"$WORK/install.out" 2>"$WORK/install.err" || { cat "$WORK/install.err" >&2; fail "scripts/install.sh failed"; }
  grep -q "korvo-backend runs in the background" "$WORK/install.err" || { cat "$WORK/install.err" >&2; fail "no backend started"; }
  node -e "
    const c = JSON.parse(require(\"fs\").readFileSync(process.argv[1], \"utf8\"));
    const s = c.mcpServers.korvo;
    if (s.command !== process.argv[2] || s.args.length !== 0) process.exit(1);
  " "$WORK/install.out" "$PREFIX2/bin/korvod" || { cat "$WORK/install.out" >&2; fail "the printed block does not run the installed korvod"; }
  cd "$WORK/project"
  rm -rf .korvod
  "$PREFIX2/bin/korvod" --index-only >/dev/null 2>"$WORK/index2.err" \
    || { cat "$WORK/index2.err" >&2; fail "korvod found no backend after scripts/install.sh"; }
'
echo "install test: installed, started from the unit line, searched with no token typed; scripts/install.sh the same"
