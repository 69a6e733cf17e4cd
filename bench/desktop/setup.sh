#!/usr/bin/env bash
# The desktop benchmark's own set-up: the peer capture tool it measures side by
# side (flameshot), the compositing desktop it checks the overlay on (openbox,
# picom) and what the GNOME benchmark looks with. None of them is a dependency of
# the program or its tests.
set -euo pipefail
packages=(
  flameshot openbox picom
  # gnome_bench.py: flameshot is an X client in a GNOME session, on the shell's XWayland;
  # gnome_frames.py reads Mutter's screen cast through GStreamer (pipewiresrc, videoconvert)
  xwayland python3-gi gir1.2-gstreamer-1.0 gstreamer1.0-pipewire gstreamer1.0-plugins-base
)
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo_cmd=""
[ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
$sudo_cmd apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
