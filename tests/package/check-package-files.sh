#!/usr/bin/env bash
# Checks the built Debian package's files as the desktop and the administrator's tools read them:
# desktop entries, AppStream metadata, systemd user units, the manual page, stripped binaries with
# their debug information in the dbgsym package, and a client archive that is the same from one
# build to the next. Usage: check-package-files.sh BUILD_DIR SOURCE_DIR EPOCH
# (EPOCH: the time stamp the build gave the archive's entries)
set -euo pipefail
build=$(realpath "$1")
source=$(realpath "$2")
epoch=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/tarnwell-package-files.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

debs=("$build"/tarnwell-launcher_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one package in $build, found: ${debs[*]}"
deb=${debs[0]}
dpkg-deb -x "$deb" "$work/root"
root=$work/root
system=$root/opt/Veltrix/Tarnwell

echo "== desktop entries"
desktop-file-validate "$root/usr/share/applications/tarnwell-launcher.desktop" \
    "$root/etc/xdg/autostart/tarnwell-launcher.desktop"
for entry in "$root/usr/share/applications/tarnwell-launcher.desktop" "$root/etc/xdg/autostart/tarnwell-launcher.desktop"; do
    exec_=$(sed -n 's/^Exec=//p' "$entry")
    [ "$(sed -n 's/^TryExec=//p' "$entry")" = "$exec_" ] || fail "$entry: TryExec is not the program of Exec"
    [ -x "$root$exec_" ] || fail "$entry: $exec_ is not in the package"
    icon=$(sed -n 's/^Icon=//p' "$entry")
    [ -f "$root/usr/share/icons/hicolor/scalable/apps/$icon.svg" ] || fail "$entry: no themed icon '$icon'"
done
# The startup-applications settings list only entries that are neither hidden nor switched off.
! grep -Eq '^(NoDisplay|Hidden)=true' "$root/etc/xdg/autostart/tarnwell-launcher.desktop" ||
    fail "the login entry is hidden from the startup-applications settings"
for size in 16 22 24 32 48 64 128 256; do
    png=$root/usr/share/icons/hicolor/${size}x${size}/apps/tarnwell-launcher.png
    file -b "$png" | grep -q "PNG image data, $size x $size," || fail "$png: $(file -b "$png")"
done

echo "== AppStream metadata"
appstreamcli validate --pedantic --no-net "$root"/usr/share/metainfo/*.metainfo.xml
launchable=$(sed -n 's|.*<launchable type="desktop-id">\(.*\)</launchable>.*|\1|p' "$root"/usr/share/metainfo/*.metainfo.xml)
[ -f "$root/usr/share/applications/$launchable" ] || fail "the metadata launches $launchable, which is not in the package"

echo "== manual page"
warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$root/usr/share/man/man1/tarnwell-launcher.1.gz" 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "man page warnings: $warnings"

echo "== systemd user units"
# systemd-analyze checks that the units' programs exist: the package's /opt is laid over the host's
# in a private mount namespace, so the host stays as it is.
mkdir -m 700 "$work/runtime"
unshare -m --propagation private bash -euo pipefail -c '
    mount -t tmpfs tmpfs /opt
    cp -a "$1/opt/." /opt/
    XDG_RUNTIME_DIR=$2 MANPATH=$1/usr/share/man SYSTEMD_LOG_LEVEL=notice \
        systemd-analyze verify --user "$1"/usr/lib/systemd/user/tarnwell-launcher-upgrade.path \
        "$1"/usr/lib/systemd/user/tarnwell-launcher-upgrade.service
' sh "$root" "$work/runtime" >"$work/verify" 2>&1 || fail "systemd-analyze verify: $(cat "$work/verify")"
[ ! -s "$work/verify" ] || fail "systemd-analyze verify: $(cat "$work/verify")"
grep -qx 'PathChanged=/opt/Veltrix/Tarnwell/INFO' "$root/usr/lib/systemd/user/tarnwell-launcher-upgrade.path" ||
    fail "the path unit does not watch the installation's INFO"
grep -qx 'enable tarnwell-launcher-upgrade.path' "$root"/usr/lib/systemd/user-preset/*.preset ||
    fail "no preset enables the path unit"

echo "== binaries stripped, debug information in the dbgsym package"
ddebs=("$build"/tarnwell-launcher-dbgsym_*.ddeb)
[ -f "${ddebs[0]}" ] || fail "no dbgsym package beside $deb"
dpkg-deb -x "${ddebs[0]}" "$work/dbg"
while IFS= read -r -d '' f; do
    info=$(file -b "$f")
    case "$info" in
    ELF*) ;;
    *) continue ;;
    esac
    case "$info" in
    *", stripped"*) ;;
    *) fail "${f#"$root"} is not stripped: $info" ;;
    esac
done < <(find "$root" -type f -print0)
for f in "$system/bin/tarnwell-launcher" "$system"/lib/libquenda-qt.so.1.*; do
    id=$(readelf -n "$f" | sed -n 's/.*Build ID: \([0-9a-f]*\)/\1/p')
    [ -f "$work/dbg/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug" ] ||
        fail "no debug information for ${f#"$root"} (build id $id)"
done

echo "== level file: a conffile in /etc, linked from the installation"
[ "$(readlink "$system/log/launcher.debug")" = /etc/opt/Veltrix/Tarnwell/launcher.debug ] ||
    fail "log/launcher.debug is not a link to /etc/opt/Veltrix/Tarnwell/launcher.debug"
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles | grep -qx /etc/opt/Veltrix/Tarnwell/launcher.debug ||
    fail "the level file is not a conffile"

echo "== gzip files and the client archive carry no time stamp"
while IFS= read -r -d '' f; do
    [ "$(od -An -tu4 -j4 -N4 "$f" | tr -d ' ')" = 0 ] || fail "${f#"$root"} has a time stamp in its gzip header"
done < <(find "$root" -type f \( -name '*.gz' -o -name '*.vpk' \) -print0)
# The same tree packed again, with other file times and another umask, gives the same bytes.
cp -a "$system/package/nimbarro" "$work/again"
touch -d '2001-02-03 04:05:06' "$work/again/INFO" "$work/again/bin"
(cd "$work/again" && umask 077 && "$source/packaging/pack-archive.sh" "$work/again.vpk" "$epoch")
cmp -s "$work/again.vpk" "$system/package/nimbarro.vpk" || fail "packing the client again gives another archive"
entries=$(bsdtar -tf "$system/package/nimbarro.vpk" | tr '\n' ' ')
[ "$entries" = "INFO bin/ bin/ostrel-ui package/ package/start-stop " ] || fail "archive entries (libarchive): $entries"
echo "package files: OK"
