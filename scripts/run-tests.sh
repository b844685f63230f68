#!/usr/bin/env bash
# Installs the Debian packages, then builds and runs every test: the unit tests in a normal build and
# again in a Debug build with AddressSanitizer and UndefinedBehaviorSanitizer, the Debian package's
# checks (lintian, desktop-file-validate, appstreamcli, systemd-analyze, and installs into throwaway
# Debian 12 and 13 roots), then the end-to-end tests of the real launcher on Xvfb against the build's
# staged installation. Nothing is installed into this machine but the Debian packages it needs.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j2
ctest --test-dir build --output-on-failure -j2 -LE 'e2e|package'

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DTARNWELL_SANITIZE=ON -DTARNWELL_BUILD_BENCH=OFF
cmake --build build-asan -j2
ctest --test-dir build-asan --output-on-failure -j2 -LE 'e2e|package'

# The Debian package, built and checked; as root also installed with apt from its Depends alone,
# run for a throwaway user, upgraded, removed and purged in minimal Debian 12 and 13 roots built by
# debootstrap (cached in build/debian-roots for the day).
ctest --test-dir build --output-on-failure -L package
ctest --test-dir build --output-on-failure -L e2e
