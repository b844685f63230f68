#!/usr/bin/env bash
# Installs every Debian package that the build, the tests, the benchmarks and the demo need.
set -euo pipefail
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq \
    build-essential cmake pkg-config \
    qtbase5-dev qttools5-dev qttools5-dev-tools libqt5svg5 \
    libarchive-dev zlib1g-dev libx11-dev libx11-xcb-dev \
    xvfb xauth xdotool x11-utils wmctrl openbox imagemagick \
    fonts-liberation fonts-noto-cjk fonts-thai-tlwg \
    libbenchmark-dev rsync libarchive-tools hyperfine time python3 \
    util-linux procps dpkg-dev file ca-certificates
