#!/bin/sh
# Packs the current folder's INFO, bin and package into a gzip'd tar at $1 that is the same byte for
# byte from one build to the next: entries sorted, owned by root, every time stamp $2 (seconds since
# 1970), modes without the builder's umask, and no name or time in the gzip header.
set -eu
out=$1
epoch=$2
tar --sort=name --mtime="@$epoch" --owner=0 --group=0 --numeric-owner --mode=u+rwX,go=rX \
    --format=gnu -cf - INFO bin package | gzip -n -9 >"$out.part"
mv "$out.part" "$out"
