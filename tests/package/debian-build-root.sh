#!/usr/bin/env bash
# Builds and tests the project on another Debian release than this machine's, in a throwaway minimal
# root of that release (debootstrap, variant minbase): the README's installation of the Debian
# packages (scripts/install-deps.sh), the build, the unit tests, and the Debian package, which is
# left in BUILD_DIR/debian-roots/built-on-SUITE. The package built on the oldest release supported
# (bookworm) installs on every newer one; debian-root.sh prefers it.
#
# Usage: debian-build-root.sh SUITE SOURCE_DIR BUILD_DIR [e2e] [qt6]
#   e2e: the end-to-end tests run there too; qt6: the build against that release's Qt 6 and its unit
#   tests as well.
# Exits 77 (skipped) with the reason when this machine cannot make the root (not root, no private
# mount namespaces).
set -euo pipefail
suite=$1
source=$(realpath "$2")
build=$3
shift 3
options=("$@")
here=$(cd "$(dirname "$0")" && pwd)
. "$here/debian-root-lib.sh"
skip() {
    echo "debian-build-root: $suite skipped: $*"
    exit 77
}
[ "$(id -u)" -eq 0 ] || skip "needs root (debootstrap, chroot)"
namespaces_usable || skip "this machine allows no private mount namespace with mounts (a plain chroot or an unprivileged container)"

workdir=$build/debian-roots
mkdir -p "$workdir"
workdir=$(realpath "$workdir")
root=$workdir/build-root-$suite
out=$workdir/built-on-$suite
make_root "$suite" "$workdir" "$root" || { echo "debian-build-root: no $suite root" >&2; exit 1; }

# The project's files as a fresh clone has them, with the changes not yet committed.
mkdir -p "$root/src"
git -C "$source" ls-files -z --cached --others --exclude-standard |
    tar -C "$source" --null --no-recursion -T - -cf - | tar -C "$root/src" -xf -

cat >"$root/tmp/build-and-test.sh" <<'SCRIPT'
#!/bin/bash
set -euo pipefail
cd /src
. /etc/os-release
echo "== $PRETTY_NAME: the project's Debian packages"
./scripts/install-deps.sh >/tmp/install-deps.log 2>&1 || { tail -n 30 /tmp/install-deps.log; exit 1; }
echo "gcc $(gcc -dumpversion), $(cmake --version | head -n 1), Qt $(dpkg-query -W -f '${Version}' qtbase5-dev)"
echo "== build"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWELL_BUILD_BENCH=OFF >/tmp/configure.log 2>&1 ||
    { cat /tmp/configure.log; exit 1; }
cmake --build build -j2 >/tmp/build.log 2>&1 || { grep -E 'error|Error' /tmp/build.log | head -n 40; exit 1; }
grep -E 'warning:' /tmp/build.log || true
echo "== unit tests"
ctest --test-dir build --output-on-failure -j2 -LE 'e2e|package'
echo "== Debian package"
(cd build && cpack -G DEB >/tmp/cpack.log 2>&1) || { tail -n 30 /tmp/cpack.log; exit 1; }
for option in "$@"; do
    case "$option" in
    e2e)
        echo "== end-to-end tests"
        ctest --test-dir build --output-on-failure -L e2e
        ;;
    qt6)
        echo "== build against Qt $(dpkg-query -W -f '${Version}' qt6-base-dev) and its unit tests"
        cmake -S . -B build-qt6 -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWELL_QT_MAJOR=6 \
            -DTARNWELL_BUILD_BENCH=OFF >/tmp/configure-qt6.log 2>&1 || { cat /tmp/configure-qt6.log; exit 1; }
        cmake --build build-qt6 -j2 >/tmp/build-qt6.log 2>&1 || { grep -E 'error|Error' /tmp/build-qt6.log | head -n 40; exit 1; }
        grep -E 'warning:' /tmp/build-qt6.log || true
        ctest --test-dir build-qt6 --output-on-failure -j2 -LE 'e2e|package'
        ;;
    esac
done
SCRIPT
chmod 0755 "$root/tmp/build-and-test.sh"

rc=0
in_root "$root" /tmp/build-and-test.sh ${options[@]+"${options[@]}"} || rc=$?
if [ "$rc" -eq 0 ]; then
    rm -rf "$out"
    mkdir -p "$out"
    cp "$root"/src/build/tarnwell-launcher_*.deb "$root"/src/build/tarnwell-launcher-dbgsym_*.ddeb "$out/"
    rm -rf "$root"
    echo "debian-build-root: $suite passed; its package is in $out"
else
    echo "debian-build-root: $suite FAILED (root kept in $root)" >&2
fi
exit "$rc"
