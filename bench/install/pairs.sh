#!/usr/bin/env bash
# Paired runs on a shared machine: the installation step and rsync -r --fsync alternate (ABBA), so
# that both meet the same disk load; prints each pair's times and their ratio.
# Usage: bench/install/pairs.sh BUILD_DIR WORK_DIR [PAIRS]   (WORK_DIR as prepared by run.sh)
set -euo pipefail
build=$(realpath "${1:?usage: pairs.sh BUILD_DIR WORK_DIR [PAIRS]}")
work=$(realpath "${2:?usage: pairs.sh BUILD_DIR WORK_DIR [PAIRS]}")
driver="$build/bench/install/bench-install-driver"
package="$work/root/package/nimbarro"

fresh() { rm -rf "$work/home" "$work/out"; mkdir -p "$work/home"; sync; }
timed() {
    local start end
    start=$(date +%s.%N)
    "$@" >/dev/null
    end=$(date +%s.%N)
    echo "$end - $start" | bc
}
install() { fresh; timed "$driver" "$work/home" "$work/root"; }
mirror() { fresh; timed rsync -r --fsync "$package/" "$work/out/"; }

echo "install_s rsync_s ratio"
for i in $(seq "${3:-6}"); do
    if [ $((i % 2)) = 1 ]; then d=$(install); r=$(mirror); else r=$(mirror); d=$(install); fi
    echo "$d $r $(echo "scale=3; $d / $r" | bc)"
done
