#!/usr/bin/env bash
# Installs the Debian packages, then builds and runs every test, stage by stage:
#   - the format of every C and C++ file (clang-format, changing nothing);
#   - the unit tests in a normal build and again in a Debug build with AddressSanitizer and
#     UndefinedBehaviorSanitizer and the stricter warnings as errors;
#   - the build against Qt 6 with its unit and end-to-end tests;
#   - on the supported Debian release(s) other than this machine's (Debian 12 and 13), the
#     README's installation, build and unit tests inside a throwaway root of that release, whose
#     package, built on the oldest release, is the one the package checks install;
#   - the Debian package's checks (version, reproducibility, lintian, desktop-file-validate,
#     appstreamcli, systemd-analyze, and installs into throwaway Debian 12 and 13 roots);
#   - the end-to-end tests of the real launcher on Xvfb against the build's staged installation.
# Every stage runs, whatever became of the ones before; the summary lists each with its time, and the
# script fails at the end if any stage failed. Nothing is installed into this machine but the Debian
# packages it needs. The builds and test selections are the presets of CMakePresets.json.
set -uo pipefail
cd "$(dirname "$0")/.."
. tests/package/debian-root-lib.sh

started=$(date +%s)
summary=()
failed=0
# stage NAME COMMAND...: runs one stage and notes its outcome.
stage() {
    local name=$1 begin rc=0
    shift
    begin=$(date +%s)
    echo
    echo "==== $name"
    "$@" || rc=$?
    if [ "$rc" -eq 0 ]; then
        summary+=("$(printf '%-46s passed  %5d s' "$name" $(($(date +%s) - begin)))")
    elif [ "$rc" -eq 77 ]; then
        # A check that this machine cannot run (it said why above).
        summary+=("$(printf '%-46s skipped %5d s' "$name" $(($(date +%s) - begin)))")
    else
        summary+=("$(printf '%-46s FAILED  %5d s' "$name" $(($(date +%s) - begin)))")
        failed=1
    fi
}

# build_and_unit_tests PRESET: configures and builds that preset's folder and runs its unit tests.
build_and_unit_tests() {
    cmake --preset "$1" && cmake --build --preset "$1" && ctest --preset "$1"
}

# The other supported releases than this machine's, oldest first: the oldest one's package is the
# one that installs everywhere, so it must be built before the package checks.
other_releases() {
    local host
    host=$(host_release)
    for release in bookworm trixie; do
        [ "$release" = "$host" ] || echo "$release"
    done
}

stage "Debian packages (install-deps.sh)" ./scripts/install-deps.sh
stage "format check (clang-format)" ./scripts/format.sh --check
stage "Qt 5 build and unit tests" build_and_unit_tests dev
stage "sanitizer build (-Werror) and unit tests" build_and_unit_tests asan
stage "Qt 6 build and unit tests" build_and_unit_tests qt6
stage "Qt 6 end-to-end tests" ctest --preset qt6-e2e
for release in $(other_releases); do
    stage "$release root: all but the package checks" tests/package/debian-build-root.sh "$release" . build e2e qt6
done
# The Debian package, built and checked; as root also installed with apt from its Depends alone,
# run for a throwaway user, upgraded, removed and purged in minimal Debian 12 and 13 roots built by
# debootstrap (cached in build/debian-roots for the day).
stage "Debian package checks" ctest --preset package
stage "end-to-end tests" ctest --preset e2e

echo
echo "==== summary"
printf '%s\n' "${summary[@]}"
echo "total $(($(date +%s) - started)) s"
if [ "$failed" -ne 0 ]; then
    echo "run-tests: some stages FAILED" >&2
    exit 1
fi
echo "run-tests: every stage passed"
