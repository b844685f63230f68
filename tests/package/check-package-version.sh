#!/usr/bin/env bash
# Checks the Debian package's version and that it can be rebuilt byte for byte:
#   - the version carries the build of the client inside (<launcher>+<build>-<revision>);
#   - the same tree configured for the next client build gives a higher version, an older build a
#     lower one, and every version is above the packages that carried no build (1.0.0-1, 1.0.0-2),
#     as dpkg compares them;
#   - cpack run again on the same build gives the same bytes, package and debug symbols, and so
#     does a second build of the same tree in another folder.
# Usage: check-package-version.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$(realpath "$1")
source=$(realpath "$2")
work=$(mktemp -d "${TMPDIR:-/tmp}/tarnwell-package-version.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

debs=("$build"/tarnwell-launcher_*.deb)
ddebs=("$build"/tarnwell-launcher-dbgsym_*.ddeb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] && [ -f "${ddebs[0]}" ] || fail "expected one package and its dbgsym in $build"
deb=${debs[0]}
version=$(dpkg-deb -f "$deb" Version)
client_build=$(dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./opt/Veltrix/Tarnwell/INFO | sed -n 's/^build_version=//p')
[ -n "$client_build" ] || fail "no build_version in the package's INFO"

echo "== version $version carries the client build $client_build"
case "$version" in
*+"$client_build"-*) ;;
*) fail "version $version does not carry the client build $client_build" ;;
esac

# Configures the tree in FOLDER for client build N as the build under test was configured, without
# tests and benchmarks. Usage: configure_for_build N FOLDER
configure_for_build() {
    local type
    type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")
    cmake -S "$source" -B "$2" -DCMAKE_BUILD_TYPE="$type" -DTARNWELL_PACKAGE_BUILD="$1" \
        -DTARNWELL_BUILD_TESTS=OFF -DTARNWELL_BUILD_BENCH=OFF >"$2.log" 2>&1 ||
        { cat "$2.log" >&2; fail "configuring for build $1 failed"; }
}

# The version this tree gives for another client build, as CPack reads it from the configuration.
version_for_build() {
    local dir=$work/build-$1
    configure_for_build "$1" "$dir"
    cmake -DCONFIG="$dir/CPackConfig.cmake" -P "$work/print-version.cmake" 2>&1
}
cat >"$work/print-version.cmake" <<'CMAKE'
include(${CONFIG})
message("${CPACK_PACKAGE_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}")
CMAKE

expect_order() {
    dpkg --compare-versions "$1" "$2" "$3" || fail "dpkg does not take $1 $2 $3"
    echo "$1 $2 $3"
}

echo "== other client builds"
[ "$(version_for_build "$client_build")" = "$version" ] || fail "the configuration gives $(version_for_build "$client_build"), the package $version"
expect_order "$(version_for_build $((client_build + 1)))" gt "$version"
# Ten times the build: the numbers are compared as numbers, not as text.
expect_order "$(version_for_build $((client_build * 10)))" gt "$(version_for_build $((client_build + 1)))"
expect_order "$(version_for_build $((client_build - 1)))" lt "$version"
for earlier in 1.0.0-1 1.0.0-2; do
    expect_order "$version" gt "$earlier"
done

echo "== the same build packed again gives the same bytes"
(cd "$build" && cpack -G DEB -B "$work/again" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log" >&2; fail "cpack failed"; }
for f in "$deb" "${ddebs[0]}"; do
    cmp "$f" "$work/again/$(basename "$f")" || fail "$(basename "$f") differs when packed again"
done

echo "== a second build of the same tree, in another folder, gives the same bytes"
configure_for_build "$client_build" "$work/second"
cmake --build "$work/second" -j2 >"$work/second-build.log" 2>&1 || { tail -n 30 "$work/second-build.log" >&2; fail "the second build failed"; }
(cd "$work/second" && cpack -G DEB >"$work/cpack-second.log" 2>&1) || { cat "$work/cpack-second.log" >&2; fail "cpack failed"; }
for f in "$deb" "${ddebs[0]}"; do
    cmp "$f" "$work/second/$(basename "$f")" || fail "$(basename "$f") differs when built again in another folder"
done
echo "package version: OK"
