#!/usr/bin/env bash
# Builds the program from the source tree and starts it on this desktop (X11 or Wayland), for
# trying it out (scripts/install.sh installs it as a desktop program). Only the program and the
# stand-in cloud are built, not the tests and benchmarks. Without
# KIVO_CLOUD_BASE_URL it also starts the local stand-in cloud and points the
# program at it (sign in with any 11-digit number; the SMS code is printed
# here, the password is "kivo-dev-password").
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup-deps.sh
cmake --preset release
cmake --build --preset release -j"$(nproc)" --target kivo-rulo kivo-dev-cloud

cloud_pid=""
cleanup() { [ -n "$cloud_pid" ] && kill "$cloud_pid" 2>/dev/null || true; }
trap cleanup EXIT

if [ -z "${KIVO_CLOUD_BASE_URL:-}" ]; then
  cloud_out=$(mktemp)
  build/release/tools/dev-cloud/kivo-dev-cloud >"$cloud_out" &
  cloud_pid=$!
  for _ in $(seq 100); do
    [ -s "$cloud_out" ] && break
    sleep 0.1
  done
  line=$(head -n 1 "$cloud_out")
  export KIVO_CLOUD_BASE_URL="${line#KIVO_CLOUD_BASE_URL=}"
  echo "stand-in cloud at $KIVO_CLOUD_BASE_URL"
fi

build/release/kivo-rulo
