#!/usr/bin/env bash
# Installs everything the build, the program and the tests need on Debian 12.
# Idempotent: packages already present are skipped, npm ci runs only when the
# lock file changed since the last install.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

packages=(
  build-essential cmake pkg-config git ca-certificates python3
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  libx11-dev libxext-dev libxrandr-dev libxrender-dev libxtst-dev
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libicu-dev libbrotli-dev uuid-dev
  libsecret-1-dev libpng-dev libjpeg-dev libvips-dev
  xvfb xauth xdotool xclip x11-utils x11-xserver-utils dbus dbus-x11 gnome-keyring libsecret-tools
  fonts-noto-cjk imagemagick chromium
  clang-19 libclang-rt-19-dev
  dpkg-dev desktop-file-utils appstream libgtk-3-bin
  libwayland-dev libwayland-bin wayland-protocols libgtk-layer-shell-dev
  sway grim wtype wl-clipboard pipewire wireplumber
  xdg-desktop-portal xdg-desktop-portal-wlr xdg-desktop-portal-gtk
  kwin-wayland xdg-desktop-portal-kde plasma-workspace plasma-wayland-protocols qtwayland5
  qml-module-qtquick-controls2 qml-module-qtquick-layouts qml-module-org-kde-kirigami2
  # A bar with a StatusNotifier tray on sway, for the end-to-end test of the tray icon
  waybar
  # GNOME Shell's StatusNotifier host, for trying the tray icon under GNOME
  gnome-shell-extension-appindicator
  # GNOME's media-keys schema, for the tests of the keybinding route of the shortcut
  gnome-settings-daemon-common
  # Headless GNOME Shell for the end-to-end test there: the shell and its access dialog,
  # the portal's GNOME backend, gsd-media-keys that runs the custom keybindings
  gnome-shell xdg-desktop-portal-gnome gnome-settings-daemon
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  echo "installing: ${missing[*]}"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq nodejs npm
fi

# The page's npm packages, from the committed lock file.
if [ -f "$here/web/package-lock.json" ]; then
  stamp="$here/web/node_modules/.kivo-lock-stamp"
  if [ ! -f "$stamp" ] || ! cmp -s "$here/web/package-lock.json" "$stamp"; then
    (cd "$here/web" && npm ci --no-audit --no-fund)
    cp "$here/web/package-lock.json" "$stamp"
  fi
fi
