#!/usr/bin/env bash
# Whole launcher upgrade (start-up, window on Xvfb, installation over the user's copy one build older,
# exit) and the installation step alone (bench-install-driver), against rsync -r --fsync and the
# write-all-then-flush-once floor (bench-flush-once-floor) copying the same package into a fresh folder;
# also the floor with a second pass of fsync instead of syncfs, and the floor followed by rm -rf of
# the old copy (the upgrade removes the old copy, the floor does not).
# Packages of 300, 3000 and 30000 files of the same total size; then the upgrading launcher's peak
# memory. Usage: bench/upgrade/run.sh BUILD_DIR [WORK_DIR]
# Environment: RUNS (default 3), MIB (total package size, default 60), SIZES (default "300 3000 30000"),
# FS_IMAGE=btrfs|xfs: work on a loop-mounted image of that file system and add cp -r --reflink=auto.
set -euo pipefail
build=$(realpath "${1:?usage: run.sh BUILD_DIR [WORK_DIR]}")
here=$(dirname "$(realpath "$0")")
stage="$build/stage"
driver="$build/bench/install/bench-install-driver"
floor="$build/bench/install/bench-flush-once-floor"
for f in "$stage/bin/tarnwell-launcher" "$driver" "$floor"; do
    [ -x "$f" ] || { echo "build first: cmake --build $build --target stage bench-install-driver bench-flush-once-floor" >&2; exit 1; }
done
work=${2:-$(mktemp -d)}
mkdir -p "$work"
work=$(realpath "$work")
mib=${MIB:-60}
runs=${RUNS:-3}

xvfb_pid=""
mounted=""
cleanup() {
    [ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2>/dev/null || true
    [ -z "$mounted" ] || umount "$mounted" || true
}
trap cleanup EXIT

if [ -n "${FS_IMAGE:-}" ]; then
    truncate -s "${IMAGE_SIZE:-4G}" "$work/fs.img"
    "mkfs.$FS_IMAGE" -q -f "$work/fs.img" >/dev/null 2>&1 || "mkfs.$FS_IMAGE" -f "$work/fs.img" >/dev/null
    mkdir -p "$work/mnt"
    mount -o loop "$work/fs.img" "$work/mnt"
    mounted="$work/mnt"
    work="$work/mnt"
fi

Xvfb -displayfd 3 -screen 0 1280x1024x24 -dpi 96 -nolisten tcp -noreset 3>"$work/display" 2>/dev/null &
xvfb_pid=$!
for _ in $(seq 100); do
    [ -s "$work/display" ] && break
    sleep 0.1
done
display=":$(head -n 1 "$work/display")"

for files in ${SIZES:-300 3000 30000}; do
    base="$work/n$files"
    root="$base/root"
    package="$root/package/nimbarro"
    if [ ! -d "$package" ]; then
        mkdir -p "$root/package"
        cp -r "$stage/bin" "$stage/lib" "$stage/images" "$stage/log" "$root/"
        python3 "$here/../extract/make_package.py" "$package" "$files" "$mib"
        printf '[Version]\nbuild_version=121\n' > "$package/INFO"
        printf '[Version]\nbuild_version=121\n' > "$root/INFO"
        cp -r "$package" "$base/old"
        printf '[Version]\nbuild_version=120\n' > "$base/old/INFO"
    fi
    echo "== $(find "$package" -type f | wc -l) files, $(du -sm "$package" | cut -f1) MiB, $(find "$package" -type d | wc -l) folders"
    home="$base/home"
    app="$home/.Tarnwell/Tarnwell.app"
    mkdir -p "$base/runtime" && chmod 700 "$base/runtime"
    launcher="env -i PATH=$PATH DISPLAY=$display HOME=$home XDG_RUNTIME_DIR=$base/runtime LANG=en_US.UTF-8 $root/bin/tarnwell-launcher"
    old="rm -rf '$home' && mkdir -p '$home/.Tarnwell' && cp -r '$base/old' '$app' && sync"
    fresh="rm -rf '$base/out' && sync"
    extra=()
    if [ -n "${FS_IMAGE:-}" ]; then
        extra=(--prepare "$fresh" -n "cp -r --reflink=auto" "cp -r --reflink=auto '$package' '$base/out'")
    fi
    hyperfine --runs "$runs" --export-json "$base/result.json" \
        --prepare "$old" -n "launcher upgrade" "$launcher" \
        --prepare "$old" -n "bench-install-driver upgrade" "'$driver' '$home' '$root'" \
        --prepare "$fresh" -n "rsync -r --fsync" "rsync -r --fsync '$package/' '$base/out/'" \
        --prepare "$fresh" -n "flush-once floor" "'$floor' '$package' '$base/out'" \
        --prepare "$fresh" -n "floor, fsync pass" "'$floor' '$package' '$base/out' fsync-pass" \
        --prepare "$old && $fresh" -n "floor + rm -rf old copy" \
        "'$floor' '$package' '$base/out' && rm -rf '$app'" \
        "${extra[@]}"
    bash -c "$old" && $launcher > /dev/null
    grep -q 121 "$app/INFO" || { echo "the launcher did not upgrade" >&2; exit 1; }
    python3 - "$base/result.json" <<'PY'
import json, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
def med(name): return r[name]["median"]
ours_all = ("launcher upgrade", "bench-install-driver upgrade")
for ours in ours_all + ("floor, fsync pass",):
    for ref in [k for k in r if k not in ours_all and k != ours]:
        print("  %-24s / %-22s %.2fx  (medians %.2f s / %.2f s)" % (ours, ref, med(ours) / med(ref), med(ours), med(ref)))
PY
    if [ "$files" = 3000 ]; then
        for _ in 1 2 3; do
            bash -c "$old"
            /usr/bin/time -f "%M" $launcher 2>&1 >/dev/null | tail -1
        done | sort -n | sed -n 2p | awk '{ printf "  upgrading launcher peak RSS, median of 3: %.1f MiB\n", $1 / 1024 }'
    fi
done
