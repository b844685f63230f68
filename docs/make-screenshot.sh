#!/usr/bin/env bash
# Takes docs/progress-window.png: the progress window during an upgrade, with its window frame, as a
# user sees it. Runs the staged launcher (build/stage, from ./scripts/demo.sh or a build) on a
# private Xvfb with openbox and a throwaway HOME. The client UI is made to ignore SIGTERM, so that
# the launcher waits for it and the window stays up long enough to be taken.
set -euo pipefail
cd "$(dirname "$0")/.."
[ -x build/stage/bin/tarnwell-launcher ] || { echo "build the stage first (./scripts/demo.sh)" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/tarnwell-screenshot.XXXXXX")
system="$work/system"
home="$work/home"
mkdir -p "$home" "$work/runtime"
chmod 700 "$work/runtime"
export XDG_RUNTIME_DIR="$work/runtime"
cp -a build/stage/. "$system"

pids=()
cleanup() {
    if [ -x "$home/.Tarnwell/Tarnwell.app/package/start-stop" ]; then
        HOME="$home" "$home/.Tarnwell/Tarnwell.app/package/start-stop" stop || true
    fi
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT

Xvfb -displayfd 3 -screen 0 640x240x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do
    [ -s "$work/display" ] && break
    sleep 0.1
done
export DISPLAY=":$(head -n 1 "$work/display")"
HOME="$work" openbox --sm-disable >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do
    wmctrl -m >/dev/null 2>&1 && break
    sleep 0.1
done

launch() {
    env -u XDG_CURRENT_DESKTOP -u XDG_DATA_HOME HOME="$home" TARNWELL_UI_IGNORE_TERM=1 \
        "$system/bin/tarnwell-launcher" >/dev/null
}
launch
build=$(sed -n 's/^build_version=//p' "$system/INFO")
sed -i "s/^build_version=.*/build_version=$((build + 1))/" "$system/INFO" "$system/package/nimbarro/INFO"
launch &
launcher=$!

for _ in $(seq 100); do
    xdotool search --onlyvisible --name '^Tarnwell Client$' >/dev/null 2>&1 && break
    sleep 0.1
done
# Taken until two pictures in a row agree: the window is mapped before it is painted.
previous=""
for _ in $(seq 50); do
    /usr/bin/import -window root "$work/shot.png"
    sum=$(md5sum <"$work/shot.png")
    [ "$sum" = "$previous" ] && break
    previous=$sum
    sleep 0.1
done
/usr/bin/convert "$work/shot.png" -trim +repage -strip docs/progress-window.png
# The launcher ends once it has killed the old client UI and started the new one, which the clean-up
# then stops.
wait "$launcher"
echo "wrote docs/progress-window.png"
