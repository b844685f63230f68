#include "service/package-watch.h"

#include "support/debug-log.h"
#include "support/unique-dir.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <sys/stat.h>

namespace {

constexpr auto &kCategory = LogCategory::kService;
// How often a wait looks at the package again.
constexpr int kPollMs = 100;
// The names dpkg gives a file while it unpacks: the new file before it is renamed into place, and
// the old one kept until the unpack has succeeded.
const char *const kUnpackSuffixes[] = { ".dpkg-new", ".dpkg-tmp" };

bool isUnpackName(const char *name)
{
    const size_t length = std::strlen(name);
    for (const char *suffix : kUnpackSuffixes) {
        const size_t suffixLength = std::strlen(suffix);
        if (length > suffixLength && std::strcmp(name + length - suffixLength, suffix) == 0)
            return true;
    }
    return false;
}

// One line of the fingerprint: what lies at path, as its status tells. Nanosecond times: a file
// replaced within the same second still shows.
std::string describe(const std::string &path)
{
    struct stat st {};
    char line[256];
    if (::lstat(path.c_str(), &st) != 0) {
        std::snprintf(line, sizeof line, " - %d\n", errno);
    } else {
        std::snprintf(line, sizeof line, " %llu %llu %o %lld %lld.%09ld %lld.%09ld\n",
            static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino),
            static_cast<unsigned>(st.st_mode), static_cast<long long>(st.st_size),
            static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec,
            static_cast<long long>(st.st_ctim.tv_sec), st.st_ctim.tv_nsec);
    }
    return path + line;
}

// Every folder below and including folder: its own status (an entry added, replaced or removed in
// it changes its times) and whether it holds an unpack file. Links are not followed.
void walk(const std::string &folder, PackageState &state)
{
    state.fingerprint += describe(folder);
    UniqueDir dir = UniqueDir::open(folder.c_str());
    if (!dir.valid())
        return;
    while (const struct dirent *entry = dir.next()) {
        const char *name = entry->d_name;
        if (isUnpackName(name))
            state.unpacking = true;
        const std::string path = folder + "/" + name;
        struct stat st {};
        const bool isFolder = entry->d_type == DT_DIR
            || (entry->d_type == DT_UNKNOWN && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
        if (isFolder)
            walk(path, state);
    }
}

void sleepBetweenLooks()
{
    const struct timespec interval { 0, kPollMs * 1000L * 1000L };
    ::nanosleep(&interval, nullptr);
}

}  // namespace

PackageState readPackageState(const std::string &root, const std::string &package)
{
    PackageState state;
    const std::string info = root + "/INFO";
    state.fingerprint += describe(info);
    for (const char *suffix : kUnpackSuffixes) {
        struct stat st {};
        if (::lstat((info + suffix).c_str(), &st) == 0)
            state.unpacking = true;
    }
    walk(package, state);
    state.fingerprint += describe(package + "/INFO");
    return state;
}

std::optional<PackageState> waitForWholePackage(
    const std::string &root, const std::string &package, int timeoutMs)
{
    PackageState state = readPackageState(root, package);
    if (!state.unpacking)
        return state;
    LOG_NOTE(kCategory, "package '%s' is being unpacked, waiting up to %d s for it to be whole",
        package.c_str(), timeoutMs / 1000);
    struct timespec start {};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        struct timespec now {};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const long long waitedMs
            = (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (waitedMs >= timeoutMs)
            return std::nullopt;
        sleepBetweenLooks();
        state = readPackageState(root, package);
        if (!state.unpacking)
            return state;
    }
}
