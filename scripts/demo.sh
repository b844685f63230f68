#!/usr/bin/env bash
# Builds the launcher and shows it at work on a throwaway HOME: a first installation of the sample
# client, then an upgrade to a newer build of the package while the client UI runs. Uses the current
# X display, or a private Xvfb when there is none.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j2 --target stage

work=$(mktemp -d "${TMPDIR:-/tmp}/tarnwell-demo.XXXXXX")
system="$work/system"
home="$work/home"
mkdir -p "$home"
# A copy of the staged system installation, so that the demo can raise its build number, with the
# launcher's own steps written to the log.
cp -a build/stage/. "$system"
printf 'launcher_debug=7\nservice_debug=7\n' >"$system/log/launcher.debug"

xvfb_pid=""
cleanup() {
    if [ -x "$home/.Tarnwell/Tarnwell.app/package/start-stop" ]; then
        HOME="$home" "$home/.Tarnwell/Tarnwell.app/package/start-stop" stop || true
    fi
    if [ -n "$xvfb_pid" ]; then
        kill "$xvfb_pid" 2>/dev/null || true
    fi
}
trap cleanup EXIT

if [ -z "${DISPLAY:-}" ]; then
    Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$work/display" 2>/dev/null &
    xvfb_pid=$!
    for _ in $(seq 100); do
        [ -s "$work/display" ] && break
        sleep 0.1
    done
    [ -s "$work/display" ] || { echo "demo: Xvfb did not start" >&2; exit 1; }
    DISPLAY=":$(head -n 1 "$work/display")"
    export DISPLAY
    echo "demo: no X display given, started Xvfb on $DISPLAY"
fi

launch() {
    rc=0
    env -u XDG_CURRENT_DESKTOP -u XDG_DATA_HOME HOME="$home" "$system/bin/tarnwell-launcher" || rc=$?
    echo "launcher exit status: $rc"
}

build_of() {
    sed -n 's/^build_version=//p' "$1"
}

# The client UI writes its pid file a moment after the start script returned.
client_pid() {
    for _ in $(seq 50); do
        pid=$(sed -n 's/^pid=//p' "$home/.Tarnwell/ui.pid" 2>/dev/null || true)
        # An old client UI that has ended but was not yet reaped still shows its name.
        if [ -n "$pid" ] && [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = ostrel-ui ] && is_running "$pid"; then
            echo "$pid"
            return 0
        fi
        sleep 0.1
    done
    echo "none"
}

is_running() {
    state=$(sed -n 's/^State:[[:space:]]*\([A-Z]\).*/\1/p' "/proc/$1/status" 2>/dev/null || true)
    [ -n "$state" ] && [ "$state" != Z ]
}

build=$(build_of "$system/INFO")
echo
echo "== First installation of build $build into $home/.Tarnwell/Tarnwell.app"
launch
echo "installed copy is build $(build_of "$home/.Tarnwell/Tarnwell.app/INFO")"
old_pid=$(client_pid)
echo "client UI running with pid $old_pid"

next=$((build + 1))
echo
echo "== Upgrade: the system package is now build $next"
sed -i "s/^build_version=.*/build_version=$next/" "$system/INFO" "$system/package/nimbarro/INFO"
(cd "$system/package/nimbarro" && cmake -E tar cfz ../nimbarro.vpk --format=gnutar -- INFO bin package)
launch
echo "installed copy is build $(build_of "$home/.Tarnwell/Tarnwell.app/INFO")"
if [ "$old_pid" != none ] && is_running "$old_pid"; then
    echo "old client UI (pid $old_pid) is still running"
else
    echo "old client UI (pid $old_pid) was stopped"
fi
echo "new client UI running with pid $(client_pid)"

echo
echo "== Nothing to do: the copy is up to date, no window is shown"
launch

echo
echo "log: $home/.Tarnwell/log/launcher.log"
tail -n 30 "$home/.Tarnwell/log/launcher.log"
echo
echo "demo folder (system copy and HOME): $work"
