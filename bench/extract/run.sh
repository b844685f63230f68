#!/usr/bin/env bash
# Extractor against bsdtar on the same generated package, whole process, with hyperfine.
# Usage: bench/extract/run.sh BUILD_DIR [WORK_DIR]   (WORK_DIR needs about 1.2 GB; default: mktemp -d)
set -euo pipefail
build=$(realpath "${1:?usage: run.sh BUILD_DIR [WORK_DIR]}")
driver="$build/bench/extract/bench-extract-driver"
[ -x "$driver" ] || { echo "build bench-extract-driver first: cmake --build $build --target bench-extract-driver" >&2; exit 1; }
work=${2:-$(mktemp -d)}
here=$(dirname "$(realpath "$0")")

if [ ! -d "$work/package" ]; then
    python3 "$here/make_package.py" "$work/package"
fi
echo "package: $(find "$work/package" -type f | wc -l) files, $(du -sm "$work/package" | cut -f1) MiB"
for fmt in tar tar.gz zip; do
    archive="$work/package.$fmt"
    if [ ! -f "$archive" ]; then
        case $fmt in
        tar) bsdtar -cf "$archive" -C "$work/package" . ;;
        tar.gz) bsdtar -czf "$archive" -C "$work/package" . ;;
        zip) bsdtar --format zip -cf "$archive" -C "$work/package" . ;;
        esac
    fi
    echo "$fmt: $(du -m "$archive" | cut -f1) MiB"
    hyperfine --warmup 1 --runs "${RUNS:-10}" \
        --export-markdown "$work/result-$fmt.md" \
        --prepare "rm -rf '$work/out' && mkdir '$work/out'" \
        -n "Extractor $fmt" "'$driver' '$archive' '$work/out'" \
        -n "bsdtar -xf $fmt" "bsdtar -xf '$archive' -C '$work/out'"
done
cat "$work"/result-*.md
# hyperfine runs one command's series after the other; on a shared machine the load drifts between
# them, so the same comparison once more with the two commands alternating.
for fmt in tar tar.gz zip; do
    python3 "$here/interleave.py" "$driver" "$work/package.$fmt" "$work/out" "${RUNS:-10}"
done
