#!/usr/bin/env bash
# Installs the Debian packages, then builds and runs every test: the unit tests in a normal build and
# again in a Debug build with AddressSanitizer and UndefinedBehaviorSanitizer, then the end-to-end
# tests of the real launcher on Xvfb, against the installed Debian package and against the build's
# staged installation.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j2
ctest --test-dir build --output-on-failure -j2 -LE e2e

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DTARNWELL_SANITIZE=ON -DTARNWELL_BUILD_BENCH=OFF
cmake --build build-asan -j2
ctest --test-dir build-asan --output-on-failure -j2 -LE e2e

# The Debian package, installed as a user's system would have it.
rm -f build/tarnwell-launcher_*.deb
(cd build && cpack -G DEB)
if [ "$(id -u)" -eq 0 ]; then
    dpkg -i build/tarnwell-launcher_*.deb
    TARNWELL_E2E_PREFIX=/opt/Veltrix/Tarnwell ctest --test-dir build --output-on-failure -L e2e
else
    echo "run-tests: not root, so the Debian package is built but not installed or tested"
fi
ctest --test-dir build --output-on-failure -L e2e
