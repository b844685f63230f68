#!/usr/bin/env bash
# Start-up benchmark: the launcher with nothing to do (start to exit, the client's start script
# included) against a minimal Qt Widgets program, side by side with hyperfine, then the peak memory of
# both with /usr/bin/time -v. Usage: bench/startup/run.sh [build folder, default build]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
launcher="$build/stage/bin/tarnwell-launcher"
minimal="$build/bench/startup/bench-minimal-qt-app"
if [ ! -x "$launcher" ] || [ ! -x "$minimal" ]; then
    echo "build first: cmake --build $build --target stage bench-minimal-qt-app" >&2
    exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/tarnwell-startup-bench.XXXXXX")
xvfb_pid=""
cleanup() {
    if [ -x "$work/home/.Tarnwell/Tarnwell.app/package/start-stop" ]; then
        HOME="$work/home" "$work/home/.Tarnwell/Tarnwell.app/package/start-stop" stop || true
    fi
    [ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

if [ -z "${DISPLAY:-}" ]; then
    Xvfb -displayfd 3 -screen 0 1280x1024x24 -dpi 96 -nolisten tcp -noreset 3>"$work/display" 2>/dev/null &
    xvfb_pid=$!
    for _ in $(seq 100); do
        [ -s "$work/display" ] && break
        sleep 0.1
    done
    DISPLAY=":$(head -n 1 "$work/display")"
    export DISPLAY
fi

# Both run with the same clean environment; the launcher's user copy is installed and its client
# UI runs, so every measured run has nothing to do but start-up, the version check and the start
# script (which finds the client running).
mkdir -p "$work/home" "$work/runtime"
chmod 700 "$work/runtime"
run_env=(env -i "PATH=$PATH" "DISPLAY=$DISPLAY" "HOME=$work/home" "XDG_RUNTIME_DIR=$work/runtime"
    "LANG=en_US.UTF-8")
"${run_env[@]}" "$launcher" >/dev/null
for _ in $(seq 50); do
    [ -s "$work/home/.Tarnwell/ui.pid" ] && break
    sleep 0.1
done

hyperfine --shell=none --warmup 5 --runs "${RUNS:-40}" \
    --command-name "launcher, nothing to do" "${run_env[*]} $launcher" \
    --command-name "minimal QApplication" "${run_env[*]} $minimal"

# Median of five runs; GNU time reports the largest resident set of the process and the children it
# waited for (the start script).
peak_kib() {
    for _ in 1 2 3 4 5; do
        /usr/bin/time -v "$@" 2>&1 >/dev/null | sed -n 's/.*Maximum resident set size (kbytes): //p'
    done | sort -n | sed -n 3p
}
launcher_kib=$(peak_kib "${run_env[@]}" "$launcher")
minimal_kib=$(peak_kib "${run_env[@]}" "$minimal")
echo
echo "peak resident memory, median of 5 runs:"
echo "  launcher, nothing to do: $launcher_kib KiB"
echo "  minimal QApplication:    $minimal_kib KiB"
awk -v a="$launcher_kib" -v b="$minimal_kib" 'BEGIN { printf "  ratio: %.2fx\n", a / b }'
