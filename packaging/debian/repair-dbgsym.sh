#!/bin/sh
# CPack writes the dbgsym package's md5sums with the paths of its own staging folder, keeps the
# execute bits of the binaries on their debug files and gives the package no documentation. Repairs
# all three: md5sums relative to the root, debug files as plain data, and the documentation folder
# as a link to that of the package it depends on, as Debian's own debug packages have it.
# Usage: repair-dbgsym.sh PACKAGE.ddeb
set -eu
ddeb=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/tarnwell-dbgsym.XXXXXX")
trap 'rm -rf "$work"' EXIT
dpkg-deb -R "$ddeb" "$work/pkg"
find "$work/pkg/usr/lib/debug" -type f -exec chmod 0644 {} +
mkdir -p "$work/pkg/usr/share/doc"
ln -sfn tarnwell-launcher "$work/pkg/usr/share/doc/tarnwell-launcher-dbgsym"
(cd "$work/pkg" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z | xargs -0 md5sum) \
    >"$work/pkg/DEBIAN/md5sums"
dpkg-deb --root-owner-group -Zxz -b "$work/pkg" "$ddeb.part" >/dev/null
mv "$ddeb.part" "$ddeb"
