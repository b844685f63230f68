# Shared by the scripts that work in throwaway Debian roots (sourced, not run): where the archive
# is, the day's debootstrapped root, and running a command inside a root in a private mount
# namespace, so that the host is never changed.

# The Debian archive to debootstrap from: TARNWELL_DEBIAN_MIRROR, or the archive this machine's apt
# sources name for its own release (sources.list, sources.list.d/*.list and *.sources, as apt reads
# them). Prints nothing when there is none.
debian_archive() {
    if [ -n "${TARNWELL_DEBIAN_MIRROR:-}" ]; then
        echo "$TARNWELL_DEBIAN_MIRROR"
        return 0
    fi
    local codename
    codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
    [ -n "$codename" ] || return 0
    apt-get indextargets --format '$(TARGET_OF) $(RELEASE) $(REPO_URI)' 'Created-By: Packages' 2>/dev/null |
        awk -v suite="$codename" '$1 == "deb" && $2 == suite { print $3; exit }'
}

# The release of this machine, as a Debian code name (bookworm, trixie), or empty.
host_release() {
    (. /etc/os-release && [ "${ID:-}" = debian ] && echo "${VERSION_CODENAME:-}") || true
}

# Whether this machine lets the checks make private mount namespaces and mount file systems in them
# (a plain chroot or an unprivileged container does not).
namespaces_usable() {
    unshare -m --propagation private sh -c 'mount -t tmpfs tmpfs /mnt' 2>/dev/null
}

# Extracts a fresh copy of the day's minimal root of SUITE into FOLDER, debootstrapping it first when
# WORKDIR/cache has none of today. Returns 1 with the reason on stderr when debootstrap fails.
# Usage: make_root SUITE WORKDIR FOLDER
make_root() {
    local suite=$1 workdir=$2 folder=$3 cache tmp started archive
    mkdir -p "$workdir/cache"
    cache="$workdir/cache/$suite-$(date -u +%Y%m%d).tar"
    # A fresh root for each day: packages in a suite change, and an old root would hide a Depends that
    # today's archive no longer satisfies.
    if [ ! -s "$cache" ]; then
        archive=$(debian_archive)
        [ -n "$archive" ] || {
            echo "no Debian archive in this machine's apt sources; set TARNWELL_DEBIAN_MIRROR" >&2
            return 1
        }
        started=$(date +%s)
        tmp=$(mktemp -d "$workdir/debootstrap.XXXXXX")
        # debootstrap mounts /proc and /sys inside the root; a private mount namespace keeps them off
        # the host and drops them when it ends.
        if ! unshare -m --propagation private \
            debootstrap --variant=minbase "$suite" "$tmp/root" "$archive" >"$workdir/debootstrap-$suite.log" 2>&1; then
            tail -n 20 "$workdir/debootstrap-$suite.log" >&2
            rm -rf "$tmp"
            echo "debootstrap of $suite from $archive failed" >&2
            return 1
        fi
        rm -rf "$tmp/root/var/cache/apt/archives/"*.deb
        tar -C "$tmp/root" --numeric-owner -cf "$cache.part" .
        mv "$cache.part" "$cache"
        rm -rf "$tmp"
        find "$workdir/cache" -name "$suite-*.tar" ! -path "$cache" -delete
        echo "debootstrapped $suite from $archive in $(($(date +%s) - started)) s"
    fi
    rm -rf "$folder"
    mkdir -p "$folder"
    tar -C "$folder" --numeric-owner -xf "$cache"
    cp /etc/resolv.conf "$folder/etc/resolv.conf"
    # A dropped connection to the archive is retried rather than failing the check.
    echo 'Acquire::Retries "3";' >"$folder/etc/apt/apt.conf.d/80retries"
}

# Runs COMMAND... as root inside the root at FOLDER with /proc, /sys, /dev, a private /dev/shm and
# the unified cgroup hierarchy mounted, with a clean environment. Everything that runs there, mounts
# included, stays inside a private mount namespace that ends with the last of its processes.
# Usage: in_root FOLDER COMMAND...
in_root() {
    unshare -m --propagation private --fork bash -euo pipefail -c '
        root=$1
        shift
        mount -t proc proc "$root/proc"
        mount -t sysfs sysfs "$root/sys"
        mount --rbind /dev "$root/dev"
        mount -t tmpfs -o mode=1777 tmpfs "$root/dev/shm"
        # The unified cgroup hierarchy alone, so that a user manager in the root can track its units
        # whichever hierarchies the host mounts.
        mount -t cgroup2 cgroup2 "$root/sys/fs/cgroup"
        exec chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
            DEBIAN_FRONTEND=noninteractive "$@"
    ' sh "$@"
}
