#!/usr/bin/env bash
# Runs every fuzz target of the `fuzz` build for a short bounded time: first
# its committed seeds (tests/fuzz/corpus/<target>), then new inputs, with its
# dictionary. Targets run side by side, as many at a time as there are cores.
# Fails when any target reports a crash, a leak, a failed check or an input
# that takes too long; the input is kept under build/fuzz/artifacts/.
#   fuzz-smoke.sh [SECONDS_PER_TARGET]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-25}
bin=build/fuzz/tests/fuzz
seeds=tests/fuzz/corpus
out=build/fuzz/fuzz-run
rm -rf "$out"
mkdir -p "$out" build/fuzz/artifacts

targets=()
for path in "$bin"/fuzz_*; do
  [ -x "$path" ] && targets+=("$(basename "$path")")
done
if [ ${#targets[@]} -eq 0 ]; then
  echo "no fuzz targets under $bin (build the fuzz preset first)" >&2
  exit 1
fi

run_one() {
  local name=$1
  local dict=tests/fuzz/${name#fuzz_}.dict
  local args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096
              -print_final_stats=1 -artifact_prefix="build/fuzz/artifacts/$name-")
  [ -f "$dict" ] && args+=(-dict="$dict")
  mkdir -p "$out/$name"
  # The first folder takes the new inputs; the committed seeds are only read.
  if "$bin/$name" "${args[@]}" "$out/$name" "$seeds/$name" >"$out/$name.log" 2>&1; then
    echo "fuzz $name: clean ($(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' \
      "$out/$name.log" | grep -o '[0-9]*$') runs)"
  else
    echo "fuzz $name: FAILED, see $out/$name.log" >&2
    tail -n 40 "$out/$name.log" >&2
    return 1
  fi
}

jobs=$(nproc)
failed=0
running=0
for name in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
  run_one "$name" &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
exit "$failed"
