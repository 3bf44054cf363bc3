#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing Zembrol need.
# Idempotent and quiet when everything is already present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev qt6-base-dev-tools libqt6dbus6 libgl-dev
  nlohmann-json3-dev libpcre2-dev libicu-dev libssl-dev libsqlite3-dev libqrencode-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev clang-format-14
  xvfb xauth util-linux ccache openssl
  libcanberra-dev
  dbus dbus-daemon dbus-session-bus-common
  libxcb1-dev libxcb-xfixes0-dev qt6-qpa-plugins xdg-utils lsof
  openbox trayer x11-utils xdotool imagemagick
  libinput-dev libudev-dev x11-xserver-utils
  xcompmgr
  weston xwayland qt6-wayland
  libsecret-1-dev gnome-keyring libzbar-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# The end-to-end tests install the real agents with npm; a node from elsewhere is fine too.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
