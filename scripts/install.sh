#!/usr/bin/env bash
# From a clone to a running korvo-backend and a korvod that an MCP client can
# start: installs the build dependencies, builds both programs, installs them,
# starts korvo-backend on 127.0.0.1:8765 and prints the configuration block to
# paste into the client. No token is typed: korvo-backend makes one in
# ~/.config/korvo-backend/token on its first start, and korvod finds it.
#
# Usage: scripts/install.sh [CLIENT]
#   CLIENT   claude-code (default), cursor, vscode or codex: whose block to print
# Environment:
#   PREFIX      install with `cmake --install` under this prefix. Default: as
#               root (or with sudo), the Debian package, so that apt knows the
#               files; otherwise ~/.local.
#   BUILD_DIR   the build directory (default: build-release)
#   KORVO_SKIP_DEPS=1   the build dependencies are installed already
# korvo-backend runs as a systemd user service where there is a user manager
# (`systemctl --user`), and otherwise in the background with its log in
# ~/.local/state/korvo-backend.log (started again by running this again).
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
client="${1:-claude-code}"
case "$client" in
  claude-code | cursor | vscode | codex) ;;
  *) echo "install: unknown client $client (claude-code, cursor, vscode, codex)" >&2; exit 2 ;;
esac
cd "$repo"
build="${BUILD_DIR:-build-release}"
say() { echo "install: $*" >&2; }

sudo=""
[ "$(id -u)" -ne 0 ] && command -v sudo >/dev/null && sudo -n true 2>/dev/null && sudo="sudo"
[ "${KORVO_SKIP_DEPS:-}" = 1 ] || scripts/install-deps.sh

[ -f "$build/CMakeCache.txt" ] || say "building korvod and korvo-backend: the first build takes a few minutes"
build_type=()
[ -f "$build/CMakeCache.txt" ] || build_type=(-DCMAKE_BUILD_TYPE=Release)
cmake -S . -B "$build" -G Ninja "${build_type[@]}" >/dev/null
cmake --build "$build" --target korvod korvo-backend >&2

packaged=0
if [ -z "${PREFIX:-}" ] && { [ "$(id -u)" -eq 0 ] || [ -n "$sudo" ]; } && command -v apt-get >/dev/null; then
  rm -f "$build"/korvo_*.deb
  (cd "$build" && cpack -G DEB >/dev/null)
  deb="$(cd "$build" && pwd)/$(cd "$build" && ls korvo_*.deb)"
  $sudo apt-get install -y -qq "$deb" >/dev/null
  prefix=/usr
  packaged=1
  say "installed $(basename "$deb") (remove with: apt remove korvo)"
else
  prefix="${PREFIX:-$HOME/.local}"
  cmake --install "$build" --prefix "$prefix" >/dev/null
  say "installed under $prefix"
  case ":$PATH:" in *":$prefix/bin:"*) ;; *) say "note: $prefix/bin is not on your PATH" ;; esac
fi
unit="$prefix/lib/systemd/user/korvo-backend.service"

listening() { (exec 3<>/dev/tcp/127.0.0.1/8765) 2>/dev/null; }
if systemctl --user show-environment >/dev/null 2>&1; then
  # A packaged unit is where systemd looks already; one under another prefix
  # is linked into the user's unit directory.
  [ "$packaged" = 1 ] || systemctl --user link "$unit" >/dev/null
  systemctl --user daemon-reload
  systemctl --user enable korvo-backend >/dev/null 2>&1
  systemctl --user restart korvo-backend
  say "korvo-backend runs as a systemd user service (journalctl --user -u korvo-backend)"
elif listening; then
  say "something already listens on 127.0.0.1:8765; korvo-backend was not started"
else
  state="${XDG_STATE_HOME:-$HOME/.local/state}"
  mkdir -p "$state"
  log="$state/korvo-backend.log"
  # The unit's command line, started the way systemd would: no shell.
  read -r -a command <<<"$(sed -n 's/^ExecStart=//p' "$unit")"
  nohup "${command[@]}" >>"$log" 2>&1 </dev/null &
  for _ in $(seq 1 200); do
    listening && break
    sleep 0.05
  done
  listening || { tail -n 20 "$log" >&2; say "korvo-backend did not start"; exit 1; }
  say "korvo-backend runs in the background (pid $!, log $log); no user manager to run it as a service"
fi

say "paste this into your $client configuration:"
"$prefix/bin/korvod" --print-client-config "$client"
