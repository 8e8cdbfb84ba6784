#!/usr/bin/env bash
# Installs every Debian package Fernolith needs to build, test and run.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  qt6-base-dev qt6-base-dev-tools libqt6svg6 qt6-svg-dev qt6-image-formats-plugins qt6-qpa-plugins
  libplist-dev libplist-utils libpugixml-dev libssl-dev openssl
  libsecret-1-dev libsecret-tools gnome-keyring dbus dbus-bin libglib2.0-bin
  libgtest-dev libgmock-dev
  lighttpd lighttpd-mod-openssl qemu-utils xvfb python3 util-linux
  xauth fonts-dejavu-core
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
