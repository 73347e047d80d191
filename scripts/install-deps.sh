#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing need; quiet when all are there.
set -euo pipefail

packages=(
  build-essential pkg-config cmake ninja-build git
  qt6-base-dev qt6-base-dev-tools qt6-svg-dev qt6-tools-dev qt6-tools-dev-tools qt6-l10n-tools
  qt6-qpa-plugins libgl-dev libvulkan-dev libxkbcommon-dev libxcb1-dev
  libgoogle-glog-dev libabsl-dev nlohmann-json3-dev libsimpleini-dev libssl-dev zlib1g-dev libdeflate-dev
  libgtest-dev libbenchmark-dev clang libclang-rt-14-dev
  xvfb xauth xdotool imagemagick fonts-wqy-microhei
  desktop-file-utils gtk-update-icon-cache shared-mime-info psmisc
  unzip zip p7zip-full shellcheck dash file binutils python3 openssl
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${db:Status-Status}\n' "$p" 2>/dev/null | grep -qx installed || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
