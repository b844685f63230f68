#!/usr/bin/env bash
# Installs the build into a throwaway prefix (through DESTDIR, so that a file installed outside the
# prefix shows up) and checks the layout, then runs the installed launcher from there with no library
# path set. Usage: check-install-layout.sh BUILD_DIR
set -euo pipefail
build=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/tarnwell-install-check.XXXXXX")
cleanup() {
    # The client UI started by the run below lives in the throwaway HOME.
    if [ -r "$work/home/.Tarnwell/ui.pid" ]; then
        pid=$(sed -n 's/^pid=//p' "$work/home/.Tarnwell/ui.pid")
        [ "$(cat "/proc/$pid/comm" 2>/dev/null)" != ostrel-ui ] || kill -KILL "$pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

prefix=/opt/check/Tarnwell
DESTDIR="$work/dest" cmake --install "$build" --prefix "$prefix" >/dev/null
root="$work/dest$prefix"

# Nothing outside the prefix: the menu and login entries belong to the Debian package alone.
outside=$(cd "$work/dest" && find . -mindepth 1 \( -type f -o -type l \) | grep -v "^\.$prefix/" || true)
[ -z "$outside" ] || fail "installed outside the prefix: $outside"

for f in bin/tarnwell-launcher lib/libquenda-qt.so.1 lib/plugins/platforms/libqxcb.so \
    lib/plugins/platforms/libqoffscreen.so package/nimbarro/INFO package/nimbarro/bin/ostrel-ui \
    package/nimbarro/package/start-stop package/nimbarro.vpk INFO images/ico_72_nimbarro.png \
    log/launcher.debug; do
    [ -e "$root/$f" ] || fail "missing $f"
done
# The plug-ins are the system Qt's own, reached through a link that installing keeps as a link.
qt_plugins=$(readlink "$build/stage/lib/plugins") || fail "the staged lib/plugins is not a link"
[ "$(readlink "$root/lib/plugins")" = "$qt_plugins" ] || fail "lib/plugins does not link to $qt_plugins"
[ -z "$(find "$root" -name 'libq*.so')" ] || fail "Qt plug-ins copied into the installation"
[ -x "$root/package/nimbarro/package/start-stop" ] || fail "start-stop is not executable"
cmp -s "$root/INFO" "$root/package/nimbarro/INFO" || fail "the system INFO differs from the package's"
static=$(find "$root" -name '*.a')
[ -z "$static" ] || fail "static libraries installed: $static"
if grep -qv '^[[:space:]]*\(#.*\)\?$' "$root/log/launcher.debug"; then
    fail "log/launcher.debug sets levels; it should hold examples only"
fi
readelf -d "$root/bin/tarnwell-launcher" | grep -q 'R\(UN\)\?PATH.*\[\$ORIGIN/\.\./lib\]' ||
    fail "the installed launcher lost its \$ORIGIN/../lib run path"
archive=$(tar tzf "$root/package/nimbarro.vpk" | sort | tr '\n' ' ')
[ "$archive" = "INFO bin/ bin/ostrel-ui package/ package/start-stop " ] ||
    fail "unexpected archive entries: $archive"

# The installed launcher runs from this prefix on its own: a first installation into a fresh HOME.
mkdir -p "$work/home" "$work/runtime"
chmod 700 "$work/runtime"
env -u LD_LIBRARY_PATH -u QT_PLUGIN_PATH -u XDG_CURRENT_DESKTOP -u XDG_DATA_HOME \
    HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime" QT_QPA_PLATFORM=offscreen \
    "$root/bin/tarnwell-launcher" >"$work/out" 2>"$work/err" || fail "launcher failed: $(cat "$work/err")"
grep -qxF "lib path = '$root/lib/plugins'" "$work/out" || fail "unexpected output: $(cat "$work/out")"
cmp -s "$root/package/nimbarro/INFO" "$work/home/.Tarnwell/Tarnwell.app/INFO" ||
    fail "the user's copy was not installed"
for _ in $(seq 100); do
    [ -s "$work/home/.Tarnwell/ui.pid" ] && break
    sleep 0.1
done
[ -s "$work/home/.Tarnwell/ui.pid" ] || fail "the client UI was not started"
echo "install layout and relocated run: OK"
