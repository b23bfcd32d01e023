#!/usr/bin/env bash
# Checks that the libraries' dependencies in CMakeLists.txt tell the truth:
# each src/<folder> library lists, as korvo::<name>, exactly the folders its
# own headers and sources include (tests and test helpers aside).
# Usage: scripts/check-deps.sh [repository root]
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

folders=$(cd src && ls -d */ | tr -d /)
# One line per korvo_library call: "<folder> <its DEPS words>".
declared=$(tr '\n' ' ' <CMakeLists.txt | grep -oE 'korvo_library\([a-z_]+[^)]*\)' |
  sed -E 's/^korvo_library\(([a-z_]+)(.*)\)$/\1 \2/; s/ TEST_DEPS .*//')

status=0
for folder in $folders; do
  line=$(grep -E "^$folder( |$)" <<<"$declared" || true)
  [ -n "$line" ] || continue  # not a library (no korvo_library call)
  want=$(grep -oE 'korvo::[a-z_]+' <<<"$line" | sed 's/korvo:://' | sort -u || true)
  sources=$(find "src/$folder" -maxdepth 1 \( -name '*.h' -o -name '*.cpp' \) \
    ! -name '*_test.cpp' ! -name 'main.cpp' ! -name '*test_*' ! -name 'fake_*' | sort)
  have=$( [ -z "$sources" ] || grep -hoE '^[[:space:]]*#[[:space:]]*include[[:space:]]+"[a-z_]+/' $sources |
    sed -E 's/.*"([a-z_]+)\/$/\1/' | sort -u | grep -vx "$folder" | grep -xF "$folders" || true)
  if [ "$want" != "$have" ]; then
    echo "src/$folder: CMakeLists.txt lists [$(echo $want)], its sources include [$(echo $have)]" >&2
    status=1
  fi
done
[ $status -eq 0 ] && echo "include graph and CMake dependencies agree"
exit $status
