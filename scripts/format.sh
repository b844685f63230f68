#!/usr/bin/env bash
# Applies .clang-format to every C and C++ file of the project; with --check, changes nothing and
# fails naming the files that are not formatted so. clang-format 19, which Debian 12 and 13 both
# carry: other versions lay some constructs out otherwise, and the check would depend on the release.
set -euo pipefail
cd "$(dirname "$0")/.."
clang_format=clang-format-19
if [ "${1:-}" = "--check" ]; then
    mode=(--dry-run --Werror)
else
    mode=(-i)
fi
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -z '*.cpp' '*.h' '*.c'
else
    find src tests bench -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.c' \) -print0
fi | xargs -0 "$clang_format" "${mode[@]}"
