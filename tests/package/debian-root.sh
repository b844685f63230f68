#!/usr/bin/env bash
# Installs the Debian package into a throwaway minimal Debian root (debootstrap, variant minbase) and
# checks it there as an administrator and a user would meet it: apt installs it from its Depends
# alone, the launcher installs, starts and upgrades the client of a throwaway user on Xvfb, a
# package upgrade reaches that user's running session through the systemd user unit, and remove and
# purge leave nothing behind. The host is never changed: every mount lives in a private
# mount namespace, the root is a folder under the build tree, and the one cgroup that the user
# manager needs is removed again.
#
# Usage: debian-root.sh SUITE BUILD_DIR
#   SUITE      bookworm or trixie
#   BUILD_DIR  holds the package to test (tarnwell-launcher_*.deb), or, where this machine runs a
#              newer release than the oldest one supported, BUILD_DIR/debian-roots/built-on-bookworm
#              holds the same package built on that release (debian-build-root.sh), which is the one
#              that installs on every release. The upgrade is the same package with the next build
#              of the client and a higher version. The debootstrapped root is cached in
#              BUILD_DIR/debian-roots as a tarball, one per suite and day, so that repeated runs
#              skip debootstrap.
# Exits 77 (skipped) with the reason when this machine cannot run the checks: not root, no private
# mount namespaces, or a package built on a newer release than SUITE.
set -euo pipefail
suite=$1
here=$(cd "$(dirname "$0")" && pwd)
. "$here/debian-root-lib.sh"
skip() {
    echo "debian-root: $suite skipped: $*"
    exit 77
}

# The package built on the oldest release supported is the one that installs on every release: the
# build's own on such a machine, else the one debian-build-root.sh built there, when there is one.
debs=("$2"/tarnwell-launcher_*.deb)
if [ "$(host_release)" != bookworm ] && [ -f "$2"/debian-roots/built-on-bookworm/tarnwell-launcher_*.deb ]; then
    debs=("$2"/debian-roots/built-on-bookworm/tarnwell-launcher_*.deb)
fi
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { echo "debian-root: expected one package in $2" >&2; exit 1; }
deb=$(realpath "${debs[0]}")
workdir=$2/debian-roots
pack_archive=$here/../../packaging/pack-archive.sh

[ "$(id -u)" -eq 0 ] || skip "needs root (debootstrap, chroot)"
namespaces_usable || skip "this machine allows no private mount namespace with mounts (a plain chroot or an unprivileged container)"
mkdir -p "$workdir"
workdir=$(realpath "$workdir")
root="$workdir/root-$suite"
make_root "$suite" "$workdir" "$root" || { echo "debian-root: no $suite root" >&2; exit 1; }

# A package built on a newer release needs a newer C library than an older release has: apt could
# never install it there, which says nothing about the package.
needed=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed -n 's/^ *libc6 (>= \([^)]*\)).*/\1/p')
present=$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f '${Version}' libc6)
if [ -n "$needed" ] && dpkg --compare-versions "$present" lt "$needed"; then
    rm -rf "$root"
    skip "$(basename "$deb") was built on a newer release (Depends libc6 >= $needed, $suite has $present); build it on the oldest release with debian-build-root.sh bookworm"
fi
echo "debian-root: checking $(basename "$deb") in $suite"
cp "$deb" "$root/tmp/"
install -m 0755 "$here/in-root-checks.sh" "$root/tmp/in-root-checks.sh"

# The upgrades: the same package one and two client builds further, as the next releases would
# bring them. Prints the path of the new package.
next_builds_deb() {
    local steps=$1 repack system build out
    repack=$(mktemp -d "$workdir/upgrade.XXXXXX")
    dpkg-deb -R "$deb" "$repack/pkg"
    system="$repack/pkg/opt/Veltrix/Tarnwell"
    build=$(sed -n 's/^build_version=//p' "$system/INFO")
    sed -i "s/^\(Version: .*+\)$build-/\1$((build + steps))-/" "$repack/pkg/DEBIAN/control"
    grep -q "^Version: .*+$((build + steps))-" "$repack/pkg/DEBIAN/control" ||
        { echo "debian-root: the version of $(basename "$deb") does not carry the client build $build" >&2; exit 1; }
    sed -i "s/^build_version=.*/build_version=$((build + steps))/" "$system/INFO" "$system/package/nimbarro/INFO"
    (cd "$system/package/nimbarro" && "$pack_archive" ../nimbarro.vpk "$(date +%s)")
    (cd "$repack/pkg" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z |
        xargs -0 md5sum >DEBIAN/md5sums)
    out="$root/tmp/upgrade$steps.deb"
    dpkg-deb --root-owner-group -b "$repack/pkg" "$out" >/dev/null
    rm -rf "$repack"
    echo "$out"
}
upgrade_deb=$(next_builds_deb 1)
newer_deb=$(next_builds_deb 2)

# The predecessor: 1.0.0-1 kept the level file as a conffile in the installation itself and had no
# maintainer scripts.
repack=$(mktemp -d "$workdir/predecessor.XXXXXX")
dpkg-deb -R "$deb" "$repack/pkg"
rm -f "$repack/pkg/DEBIAN/preinst" "$repack/pkg/DEBIAN/postinst" "$repack/pkg/DEBIAN/postrm"
sed -i 's/^Version: .*/Version: 1.0.0-1/' "$repack/pkg/DEBIAN/control"
level=$repack/pkg/opt/Veltrix/Tarnwell/log/launcher.debug
rm "$level"
mv "$repack/pkg/etc/opt/Veltrix/Tarnwell/launcher.debug" "$level"
rm -r "$repack/pkg/etc/opt"
printf '%s\n' /etc/xdg/autostart/tarnwell-launcher.desktop /opt/Veltrix/Tarnwell/log/launcher.debug \
    >"$repack/pkg/DEBIAN/conffiles"
(cd "$repack/pkg" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z |
    xargs -0 md5sum >DEBIAN/md5sums)
old_deb="$root/tmp/tarnwell-launcher_1.0.0-1_predecessor.deb"
dpkg-deb --root-owner-group -b "$repack/pkg" "$old_deb" >/dev/null
rm -rf "$repack"

rc=0
in_root "$root" /tmp/in-root-checks.sh "/tmp/$(basename "$deb")" "/tmp/$(basename "$upgrade_deb")" \
    "/tmp/$(basename "$old_deb")" "/tmp/$(basename "$newer_deb")" || rc=$?
if [ "$rc" -eq 0 ]; then
    rm -rf "$root"
    echo "debian-root: $suite passed"
else
    echo "debian-root: $suite FAILED (root kept in $root)" >&2
fi
exit "$rc"
