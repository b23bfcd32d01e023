#!/usr/bin/env bash
# Makes the Debian package from an existing build directory (no rebuild) and
# checks it: both programs, the systemd user unit pointing at /usr/bin, the
# man pages, and dependencies found by dpkg-shlibdeps that include libcurl
# and sqlite. Usage: scripts/check-package.sh [BUILD_DIR]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
fail() { echo "check-package: $*" >&2; exit 1; }

rm -f "$build"/korvo_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb="$(ls "$build"/korvo_*.deb)"
contents="$(dpkg-deb -c "$deb")"
for f in ./usr/bin/korvod ./usr/bin/korvo-backend ./usr/lib/systemd/user/korvo-backend.service \
         ./usr/share/man/man1/korvod.1 ./usr/share/man/man1/korvo-backend.1; do
  grep -q " $f\$" <<<"$contents" || fail "$f missing from $deb"
done
unit="$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/lib/systemd/user/korvo-backend.service)"
grep -qx 'ExecStart=/usr/bin/korvo-backend --listen 127.0.0.1:8765' <<<"$unit" \
  || fail "unexpected ExecStart in the packaged unit"
depends="$(dpkg-deb -f "$deb" Depends)"
for lib in libcurl libsqlite3 libssl libstdc++; do
  grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib: $depends"
done
echo "check-package: $(basename "$deb"), $(du -h "$deb" | cut -f1), Depends: $depends"
