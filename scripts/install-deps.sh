#!/usr/bin/env bash
# Installs every Debian package that the build, the tests, the benchmarks and the demo need.
# Skips apt-get altogether when every package is already there, so the edit loop stays quick.
set -euo pipefail
packages=(
    build-essential cmake pkg-config clang-format-19
    qtbase5-dev qttools5-dev qttools5-dev-tools libqt5svg5 qtwayland5
    qt6-base-dev qt6-tools-dev qt6-tools-dev-tools qt6-l10n-tools qt6-wayland libqt6svg6
    libarchive-dev zlib1g-dev libx11-dev libx11-xcb-dev
    xvfb xauth xdotool x11-utils wmctrl openbox imagemagick weston
    fonts-liberation fonts-noto-cjk fonts-thai-tlwg
    libbenchmark-dev rsync libarchive-tools hyperfine time python3
    util-linux procps dpkg-dev file ca-certificates
    debootstrap lintian desktop-file-utils appstream systemd man-db librsvg2-bin
    btrfs-progs xfsprogs
)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq "${missing[@]}"
