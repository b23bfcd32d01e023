#!/usr/bin/env bash
# Builds everything and runs every test: unit and end-to-end tests through
# CTest, the unit tests again under AddressSanitizer + UBSan, the fuzz
# targets for a bounded time each, then the Node-based tests (official MCP
# SDK client, headless browser).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)

scripts/install-deps.sh --browser
# Formatting first: it takes a second and needs no build.
scripts/check-format.sh

# Warnings are kept clean with -DKORVO_WERROR=ON during development; the
# test run does not fail on them, since new compiler releases add warnings.
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 600
# The Debian package, made from that build (nothing is compiled again).
scripts/check-package.sh build

cmake -S . -B build-asan -G Ninja -DKORVO_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
# Only the unit-test binaries run under the sanitizers.
unit_targets=$(ninja -C build-asan -t targets all | sed -n 's/^\(korvo_[a-z]*_tests\): .*/\1/p' | sort -u)
cmake --build build-asan -j "$jobs" --target $unit_targets
ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan -L unit --output-on-failure -j "$jobs" --timeout 900

# The fuzz targets (fuzz/) need clang's libFuzzer: a clang sanitizer build
# of them alone, each run for a bounded time from its seed corpus. A crash
# fails the run and its input stays in fuzz/corpus/<target>/ as a
# regression case.
if command -v clang++-19 >/dev/null 2>&1; then
  cmake -S . -B build-fuzz -G Ninja -DKORVO_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_COMPILER=clang++-19 >/dev/null
  fuzz_targets=$(ninja -C build-fuzz -t targets all | sed -n 's/^\(fuzz_[a-z_]*\): .*/\1/p' | sort -u)
  cmake --build build-fuzz -j "$jobs" --target $fuzz_targets
  scripts/fuzz.sh build-fuzz "${KORVO_FUZZ_SECONDS:-30}"
else
  echo "clang++-19 is missing: the fuzz targets were not built or run." >&2
fi

scripts/node-tests.sh build
echo "All tests passed."
