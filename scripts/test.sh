#!/usr/bin/env bash
# Builds everything and runs every test: unit and end-to-end tests through
# CTest, the unit tests again under AddressSanitizer + UBSan, then the
# Node-based tests (official MCP SDK client, headless browser).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)

scripts/install-deps.sh --browser

# Warnings are kept clean with -DKORVO_WERROR=ON during development; the
# test run does not fail on them, since new compiler releases add warnings.
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 600

cmake -S . -B build-asan -G Ninja -DKORVO_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
# Only the unit-test binaries run under the sanitizers.
unit_targets=$(ninja -C build-asan -t targets all | sed -n 's/^\(korvo_[a-z]*_tests\): .*/\1/p' | sort -u)
cmake --build build-asan -j "$jobs" --target $unit_targets
ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan -L unit --output-on-failure -j "$jobs" --timeout 900

scripts/node-tests.sh build
echo "All tests passed."
