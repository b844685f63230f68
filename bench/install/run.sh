#!/usr/bin/env bash
# The installation step (InstallWithBackup, a first installation and an upgrade over an old copy)
# against cp -r and rsync -r --fsync of the same package tree, whole process, with hyperfine.
# Usage: bench/install/run.sh BUILD_DIR [WORK_DIR]   (WORK_DIR needs about 1 GB; default: mktemp -d)
set -euo pipefail
build=$(realpath "${1:?usage: run.sh BUILD_DIR [WORK_DIR]}")
driver="$build/bench/install/bench-install-driver"
[ -x "$driver" ] || { echo "build bench-install-driver first: cmake --build $build --target bench-install-driver" >&2; exit 1; }
work=${2:-$(mktemp -d)}
here=$(dirname "$(realpath "$0")")
package="$work/root/package/nimbarro"

if [ ! -d "$package" ]; then
    # The same generated package as the extractor's benchmark, with a version record.
    python3 "$here/../extract/make_package.py" "$package"
    printf '[Version]\nbuild_version=121\n' > "$package/INFO"
    printf '[Version]\nbuild_version=121\n' > "$work/root/INFO"
fi
echo "package: $(find "$package" -type f | wc -l) files, $(du -sm "$package" | cut -f1) MiB"

app="$work/home/.Tarnwell/Tarnwell.app"
sync
fresh="rm -rf '$work/home' '$work/out' && mkdir -p '$work/home' && sync"
old="$fresh && mkdir -p '$work/home/.Tarnwell' && cp -r '$package' '$app' && sync"
# One preparation per command, in the order of the commands.
hyperfine --warmup 1 --runs "${RUNS:-5}" \
    --export-markdown "$work/result.md" \
    --prepare "$fresh" --prepare "$fresh" --prepare "$fresh" --prepare "$old" \
    -n "bench-install-driver (first installation)" "'$driver' '$work/home' '$work/root'" \
    -n "cp -r" "cp -r '$package' '$work/out'" \
    -n "rsync -r --fsync" "rsync -r --fsync '$package/' '$work/out/'" \
    -n "bench-install-driver (upgrade over an old copy)" "'$driver' '$work/home' '$work/root'"
cat "$work/result.md"
