#!/usr/bin/env bash
# Copies one 200 MiB file and a tree of 3000 small files with the file operations (bench-copy-driver),
# with cp -r and with rsync -r --fsync, whole-process, and prints the ratios of the medians.
#   bench/copy/run.sh [build-dir] [folder for the data]
# The data folder must be on a real disk (not tmpfs), or fsync costs nothing. RUNS sets the number
# of timed runs per command (default 5).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
driver=$(realpath "$build/bench/copy/bench-copy-driver")
base=${2:-${TMPDIR:-/tmp}}
runs=${RUNS:-5}
[ -x "$driver" ] || { echo "build the target bench-copy-driver in $build first" >&2; exit 1; }

work=$(mktemp -d "$base/fileop-copy-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "data in $work ($(stat -f -c %T "$work"))"

# 30 folders of 100 files, 1 byte to 8 KiB each.
RANDOM=5
for d in $(seq -w 0 29); do
    mkdir -p "$work/tree/d$d"
    for f in $(seq -w 0 99); do
        head -c $((RANDOM % 8192 + 1)) /dev/urandom >"$work/tree/d$d/f$f"
    done
done
head -c 200M /dev/urandom >"$work/big.bin"
sync

# Each run starts from no destination and a clean page cache of dirty data, so that no command
# pays for the write-back of the one before.
compare() {
    local name=$1 src=$2 dst=$3 cp_args=$4 rsync_src=$5
    hyperfine --style basic --warmup 1 --runs "$runs" --prepare "rm -rf $dst && sync" \
        --export-json "$work/$name.json" \
        -n fileop "$driver $src $dst" \
        -n "cp" "cp $cp_args $src $dst" \
        -n "rsync --fsync" "rsync -r --fsync $rsync_src $dst"
    jq -r --arg name "$name" '
        (.results | map({(.command): .median}) | add) as $m
        | "\($name): fileop \($m["fileop"] * 1000 | round) ms, cp \($m["cp"] * 1000 | round) ms, rsync --fsync \($m["rsync --fsync"] * 1000 | round) ms; fileop/rsync = \($m["fileop"] / $m["rsync --fsync"] * 100 | round / 100), fileop/cp = \($m["fileop"] / $m["cp"] * 100 | round / 100)"' \
        "$work/$name.json" | tee -a "$work/summary.txt"
}

compare tree "$work/tree" "$work/out" -r "$work/tree/"
compare big-file "$work/big.bin" "$work/out.bin" "" "$work/big.bin"
echo
cat "$work/summary.txt"
