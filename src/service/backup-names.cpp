#include "service/backup-names.h"

#include "fileop/file-op.h"

#include <atomic>
#include <ctime>

#include <unistd.h>

namespace {

// A backup that is no longer needed is first renamed to a name of this form, so that it is out of the
// way at once and its blocks can be freed once the client runs. No run ever takes such a name for a
// backup, so whatever lies under it may always go.
const char kDiscardedInfix[] = "_discarded_";
const char kDiscardedCharacters[] = "0123456789_";

}  // namespace

std::string BackupName(const std::string &base, int n)
{
    std::string name = base + "_tmp";
    if (n != 0)
        name += std::to_string(n);
    return name;
}

// The ten names the installation gives its backups, and no other: "_tmp0" or "_tmp12" may be the
// user's own.
bool isBackupName(const std::string &name, const std::string &base)
{
    for (int n = 0; n <= kLastBackup; ++n) {
        if (name == FSBaseName(BackupName(base, n)))
            return true;
    }
    return false;
}

// The process, the time and a count: a name that neither another run nor this one has given.
std::string makeDiscardedName(const std::string &base)
{
    static std::atomic<unsigned> serial { 0 };
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    return base + kDiscardedInfix + std::to_string(getpid()) + "_" + std::to_string(now.tv_sec) + "_"
        + std::to_string(now.tv_nsec) + "_" + std::to_string(++serial);
}

bool isDiscardedName(const std::string &name, const std::string &base)
{
    const std::string prefix = FSBaseName(base) + kDiscardedInfix;
    if (name.compare(0, prefix.size(), prefix) != 0 || name.size() == prefix.size())
        return false;
    return name.find_first_not_of(kDiscardedCharacters, prefix.size()) == std::string::npos;
}
