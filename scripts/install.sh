#!/usr/bin/env bash
# Installs Kivo Rulo as a desktop program: builds its Debian package (the package preset: the
# program alone, optimised) and installs that with apt-get, which brings in the libraries it
# needs. The program is then in the desktop's application menu; `apt-get remove kivo-rulo`
# takes it away again. Uses sudo when not run as root. Arguments go to the configure step, e.g.
# -DKIVO_CLOUD_DEFAULT_HOST=<host> for the cloud address built into the program.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup-deps.sh
cmake --preset package "$@"
cmake --build --preset package -j"$(nproc)"
rm -f build/package/kivo-rulo_*.deb
cpack --preset package

debs=(build/package/kivo-rulo_*.deb)
[ -f "${debs[0]}" ] || { echo "install.sh: cpack made no package in build/package" >&2; exit 1; }
sudo_cmd=""
[ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y "$PWD/${debs[0]}"
echo "installed ${debs[0]##*/}: start Kivo Rulo from the application menu, or run kivo-rulo"
