#!/usr/bin/env bash
# The quick edit loop: format check, build, unit tests. The full test command (run-tests.sh) adds
# the sanitizer build, the end-to-end runs and the package checks.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
git ls-files '*.cpp' '*.h' '*.c' | xargs clang-format --dry-run --Werror
cmake --preset dev >/dev/null
cmake --build --preset dev
ctest --preset dev
