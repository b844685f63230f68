#!/usr/bin/env bash
# Runs lintian --pedantic on the built Debian package and its dbgsym package and fails on any tag but
# these, each of which the main package carries on purpose:
#   dir-or-file-in-opt, dir-or-file-in-etc-opt
#       A vendor's add-on package: the installation lives in /opt/Veltrix/Tarnwell and its
#       configuration in /etc/opt/Veltrix/Tarnwell, the places the FHS gives add-on software.
#   repeated-path-segment (package/nimbarro/package)
#       The client package's own layout: its start script is package/start-stop inside the client's
#       folder, which the installation keeps under package/.
# Usage: check-lintian.sh BUILD_DIR
set -euo pipefail
build=$1
debs=("$build"/tarnwell-launcher_*.deb)
ddebs=("$build"/tarnwell-launcher-dbgsym_*.ddeb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] && [ ${#ddebs[@]} -eq 1 ] && [ -f "${ddebs[0]}" ] ||
    { echo "FAIL: expected one package and one dbgsym package in $build" >&2; exit 1; }
out=$(mktemp)
trap 'rm -f "$out"' EXIT
# Lintian warns about running as root; the package is only read.
lintian --pedantic --info --display-experimental --tag-display-limit 0 "${debs[0]}" "${ddebs[0]}" >"$out" 2>&1 || true
unexpected=$(grep '^[EWIPX]: ' "$out" |
    grep -Ev '^[EWIPX]: tarnwell-launcher: (dir-or-file-in-opt|dir-or-file-in-etc-opt) ' |
    grep -Ev '^P: tarnwell-launcher: repeated-path-segment package \[opt/Veltrix/Tarnwell/package/nimbarro/package/\]$' || true)
if [ -n "$unexpected" ]; then
    echo "FAIL: lintian tags not accounted for:" >&2
    echo "$unexpected" >&2
    exit 1
fi
# A lintian that could not read the package prints no tags at all.
grep -q 'dir-or-file-in-opt' "$out" || { echo "FAIL: lintian did not check the package:" >&2; cat "$out" >&2; exit 1; }
echo "lintian: only the expected tags ($(grep -c '^[EWIPX]: ' "$out"))"
