#!/usr/bin/env bash
# Times the capture writer against ImageMagick on the same desktop-like
# pixels, in the same run, and reports the medians.
#
#   bench/capture/compare.sh [build-dir] [runs]
#
# Both programs read the same raw RGBA file and write a lossless 8-bit RGBA
# PNG; each is started `runs` times (default 9) per size. The goal is at most
# half of ImageMagick's time.
set -euo pipefail

build=${1:-build/release}
runs=${2:-9}
tool="$build/bench/capture/kivo_capture_png_tool"
if [ ! -x "$tool" ]; then
  echo "missing $tool: build the target kivo_capture_png_tool first" >&2
  exit 1
fi
command -v convert >/dev/null || { echo "ImageMagick's convert is not installed" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

now_ns() { date +%s%N; }

# Median of the numbers on standard input.
median() { sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Runs the command once and prints its milliseconds.
time_once() {
  local start end
  start=$(now_ns)
  "$@" >/dev/null
  end=$(now_ns)
  echo $(( (end - start) / 1000000 ))
}

printf '%-11s %12s %12s %8s %12s %12s\n' size kivo_ms magick_ms ratio kivo_bytes magick_bytes
for size in 1920x1080 3840x2160; do
  w=${size%x*}
  h=${size#*x}
  raw="$work/screen-$size.raw"
  "$tool" make-raw "$w" "$h" "$raw"
  # Interleave the two encoders so that both see the same machine load.
  kivo_times=()
  magick_times=()
  for _ in $(seq "$runs"); do
    kivo_times+=("$(time_once "$tool" encode "$w" "$h" "$raw" "$work/kivo.png")")
    magick_times+=("$(time_once convert -size "${w}x${h}" -depth 8 "rgba:$raw" "$work/magick.png")")
  done
  kivo=$(printf '%s\n' "${kivo_times[@]}" | median)
  magick=$(printf '%s\n' "${magick_times[@]}" | median)
  ratio=$(awk -v a="$kivo" -v b="$magick" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
  # Both must hold the same pixels.
  if ! convert "$work/kivo.png" -depth 8 "rgba:$work/back.raw" || ! cmp -s "$raw" "$work/back.raw"; then
    echo "the capture writer's PNG does not hold the original pixels" >&2
    exit 1
  fi
  printf '%-11s %12s %12s %8s %12s %12s\n' "$size" "$kivo" "$magick" "$ratio" \
    "$(stat -c %s "$work/kivo.png")" "$(stat -c %s "$work/magick.png")"
done
