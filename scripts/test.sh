#!/usr/bin/env bash
# Builds everything and runs every test: the C++ tests (normal build, with the
# real desktop tests under Xvfb), the page tests (Vitest and the browser
# tests in Debian's Chromium), then the C++ unit tests again under
# AddressSanitizer + UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

bash scripts/setup-deps.sh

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
