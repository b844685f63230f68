#pragma once

#include <optional>
#include <string>

// Whether the system package is whole. dpkg puts a new package's files in place one after the other,
// the version record among the first, and a copy taken in between would carry the new version
// record over old files for good.

struct PackageState {
    // dpkg's files of an unpack in progress (*.dpkg-new, *.dpkg-tmp) lie in the package folder or
    // beside the system's version record.
    bool unpacking = false;
    // Changes with every entry that dpkg adds, replaces or removes: the identity and times of the
    // two version records and of every folder of the package.
    std::string fingerprint;

    bool operator==(const PackageState &other) const
    {
        return unpacking == other.unpacking && fingerprint == other.fingerprint;
    }
    bool operator!=(const PackageState &other) const { return !(*this == other); }
};

// The package as it is now. root: the system installation; package: the package folder in it.
PackageState readPackageState(const std::string &root, const std::string &package);

// Waits, up to timeoutMs, until no unpack is in progress: the package as it then is, or none when
// the unpack outlasted the wait. Logs a NOTE when it has to wait.
[[nodiscard]] std::optional<PackageState> waitForWholePackage(
    const std::string &root, const std::string &package, int timeoutMs);
