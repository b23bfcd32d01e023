#!/usr/bin/env bash
# Installs the Debian packages that building, testing and benchmarking need.
# Idempotent; runs as root or through sudo. Usage: scripts/install-deps.sh [--bench] [--browser]
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache git
  libcurl4-openssl-dev libssl-dev libsqlite3-dev libpq-dev postgresql libicu-dev
  nlohmann-json3-dev libcli11-dev libspdlog-dev libfmt-dev libre2-dev libcpp-httplib-dev libsimdjson-dev libjemalloc-dev libzstd-dev libxxhash-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-19 libclang-rt-19-dev clang-format-19
  nodejs npm ca-certificates curl
  dpkg-dev iproute2 util-linux procps groff-base
)
for arg in "$@"; do
  case "$arg" in
    --browser) packages+=(chromium) ;;
    --bench) packages+=(hyperfine ripgrep golang-1.19-src linux-source-6.1 xz-utils time wrk) ;;
    *) echo "install-deps: unknown option $arg" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# node and npm may come from outside Debian on some machines; keep those.
if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
  missing=("${missing[@]/nodejs/}"); missing=("${missing[@]/npm/}")
fi
filtered=()
for p in "${missing[@]}"; do [ -n "$p" ] && filtered+=("$p"); done
[ ${#filtered[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${filtered[@]}"
