#!/usr/bin/env bash
# Builds everything and runs every test: the C++ tests (normal build, with the
# real desktop tests under Xvfb and headless sway, and the Debian package made
# from that build and tried unpacked, not installed), the page tests (Vitest
# and the browser tests in Debian's Chromium), then the C++ unit tests again
# under AddressSanitizer + UndefinedBehaviorSanitizer and under ThreadSanitizer,
# and a short run of every fuzz target (clang, libFuzzer with ASan + UBSan).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

bash scripts/setup-deps.sh

# First, while a fresh clone has no built page yet: the fuzz targets must not
# need one.
echo "== fuzz targets: build (clang, libFuzzer with ASan + UBSan)"
cmake --preset fuzz
cmake --build --preset fuzz -j"$jobs"

echo "== C++ build (dev preset: debug, warnings as errors)"
cmake --preset dev
cmake --build --preset dev -j"$jobs"

echo "== page tests"
(cd web && npm run --silent typecheck && npm test && npm run test:browser)

echo "== C++ tests"
ctest --preset dev -j"$jobs"

echo "== C++ unit tests under ASan + UBSan"
cmake --preset asan
cmake --build --preset asan -j"$jobs"
ctest --preset asan -j"$jobs" -L unit

echo "== C++ unit tests under ThreadSanitizer"
cmake --preset tsan
cmake --build --preset tsan -j"$jobs"
ctest --preset tsan -j"$jobs" -L unit

echo "== fuzz targets, a short bounded run each"
bash scripts/fuzz-smoke.sh 25
