#!/usr/bin/env bash
# Applies .clang-format to every C and C++ file of the project.
set -euo pipefail
cd "$(dirname "$0")/.."
git ls-files '*.cpp' '*.h' '*.c' | xargs clang-format -i
