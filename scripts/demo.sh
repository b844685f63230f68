#!/usr/bin/env bash
# Builds the launcher and runs it on the staged demo installation with a throwaway HOME.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j2
demo_home=$(mktemp -d /tmp/tarnwell-demo-home.XXXXXX)
echo "demo HOME: $demo_home"
HOME="$demo_home" QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}" build/stage/bin/tarnwell-launcher
echo "log: $demo_home/.Tarnwell/log/launcher.log"
