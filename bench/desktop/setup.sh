#!/usr/bin/env bash
# The desktop benchmark's own set-up: the peer capture tool it measures side by
# side (flameshot) and the compositing desktop it checks the overlay on
# (openbox, picom). None of them is a dependency of the program or its tests.
set -euo pipefail
packages=(flameshot openbox picom)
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
