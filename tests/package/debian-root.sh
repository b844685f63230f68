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
#   BUILD_DIR  holds the package to test (tarnwell-launcher_*.deb); the upgrade is the same package
#              with the next build of the client and a higher version. The debootstrapped root is
#              cached in BUILD_DIR/debian-roots as a tarball, one per suite and day, so that
#              repeated runs skip debootstrap.
set -euo pipefail
suite=$1
debs=("$2"/tarnwell-launcher_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { echo "debian-root: expected one package in $2" >&2; exit 1; }
deb=$(realpath "${debs[0]}")
workdir=$2/debian-roots
here=$(cd "$(dirname "$0")" && pwd)
pack_archive=$here/../../packaging/pack-archive.sh
mirror=${TARNWELL_DEBIAN_MIRROR:-http://deb.debian.org/debian}

[ "$(id -u)" -eq 0 ] || { echo "debian-root: needs root (debootstrap, chroot)" >&2; exit 77; }
mkdir -p "$workdir/cache"
workdir=$(realpath "$workdir")
cache="$workdir/cache/$suite-$(date -u +%Y%m%d).tar"

# A fresh root for each day: packages in a suite change, and an old root would hide a Depends that
# today's archive no longer satisfies.
if [ ! -s "$cache" ]; then
    started=$(date +%s)
    tmp=$(mktemp -d "$workdir/debootstrap.XXXXXX")
    # debootstrap mounts /proc and /sys inside the root; a private mount namespace keeps them off
    # the host and drops them when it ends.
    if ! unshare -m --propagation private \
        debootstrap --variant=minbase "$suite" "$tmp/root" "$mirror" >"$workdir/debootstrap-$suite.log" 2>&1; then
        tail -n 20 "$workdir/debootstrap-$suite.log" >&2
        rm -rf "$tmp"
        echo "debian-root: debootstrap of $suite failed" >&2
        exit 1
    fi
    rm -rf "$tmp/root/var/cache/apt/archives/"*.deb
    tar -C "$tmp/root" --numeric-owner -cf "$cache.part" .
    mv "$cache.part" "$cache"
    rm -rf "$tmp"
    find "$workdir/cache" -name "$suite-*.tar" ! -path "$cache" -delete
    echo "debian-root: debootstrapped $suite in $(($(date +%s) - started)) s"
fi

root="$workdir/root-$suite"
rm -rf "$root"
mkdir -p "$root"
tar -C "$root" --numeric-owner -xf "$cache"
cp "$deb" "$root/tmp/"
install -m 0755 "$here/in-root-checks.sh" "$root/tmp/in-root-checks.sh"
cp /etc/resolv.conf "$root/etc/resolv.conf"
# A dropped connection to the archive is retried rather than failing the test.
echo 'Acquire::Retries "3";' >"$root/etc/apt/apt.conf.d/80retries"

# The upgrades: the same package one and two client builds further, as the next releases would
# bring them. Prints the path of the new package.
next_builds_deb() {
    local steps=$1 repack system build out
    repack=$(mktemp -d "$workdir/upgrade.XXXXXX")
    dpkg-deb -R "$deb" "$repack/pkg"
    sed -i "s/^Version: .*/&+upgrade$steps/" "$repack/pkg/DEBIAN/control"
    system="$repack/pkg/opt/Veltrix/Tarnwell"
    build=$(sed -n 's/^build_version=//p' "$system/INFO")
    sed -i "s/^build_version=.*/build_version=$((build + steps))/" "$system/INFO" "$system/package/nimbarro/INFO"
    (cd "$system/package/nimbarro" && "$pack_archive" ../nimbarro.vpk "$(date +%s)")
    (cd "$repack/pkg" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z |
        xargs -0 md5sum >DEBIAN/md5sums)
    out="$root/tmp/$(basename "$deb" .deb)+upgrade$steps.deb"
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

# Everything that runs in the root, mounts included, stays inside this namespace; the namespace
# ends with the last of its processes, and the checks stop every process they start.
rc=0
unshare -m --propagation private --fork bash -euo pipefail -c '
    root=$1
    mount -t proc proc "$root/proc"
    mount -t sysfs sysfs "$root/sys"
    mount --rbind /dev "$root/dev"
    mount -t tmpfs -o mode=1777 tmpfs "$root/dev/shm"
    # The unified cgroup hierarchy alone, so that a user manager in the root can track its units
    # whichever hierarchies the host mounts.
    mount -t cgroup2 cgroup2 "$root/sys/fs/cgroup"
    exec chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
        DEBIAN_FRONTEND=noninteractive /tmp/in-root-checks.sh "/tmp/$2" "/tmp/$3" "/tmp/$4" "/tmp/$5"
' sh "$root" "$(basename "$deb")" "$(basename "$upgrade_deb")" "$(basename "$old_deb")" \
    "$(basename "$newer_deb")" || rc=$?
if [ "$rc" -eq 0 ]; then
    rm -rf "$root"
    echo "debian-root: $suite passed"
else
    echo "debian-root: $suite FAILED (root kept in $root)" >&2
fi
exit "$rc"
