#!/usr/bin/env bash
# Installs the Debian 12 packages the project builds and tests with, only when any is missing.
set -euo pipefail

packages=(cmake ninja-build g++ qt6-base-dev qt6-base-dev-tools nlohmann-json3-dev libssl-dev
          libgtest-dev libgmock-dev dbus xvfb xauth fonts-dejavu-core attr xfsprogs qt6-svg-dev
          libfontconfig-dev libabsl-dev libsystemd-dev pkg-config)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
    sudo=""
    [[ $(id -u) -ne 0 ]] && sudo="sudo"
    $sudo apt-get update
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi
