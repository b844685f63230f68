#!/usr/bin/env bash
# The quick edit loop: format check, build, unit tests (no end-to-end runs, no package checks). The
# full test command (run-tests.sh) adds the sanitizer build, the Qt 6 build, the end-to-end runs and
# the package checks.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
./scripts/format.sh --check
cmake --preset dev >/dev/null
cmake --build --preset dev
ctest --preset dev
