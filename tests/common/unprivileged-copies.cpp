/*
 * Builds, once per process, a folder that every user can enter, holding copies of build programs
 * and, when staged, the shared library. Program hands out copies made on first request, and
 * Environment points the loader at that folder.
 */
#include "common/unprivileged-copies.h"

#include <QFile>
#include <QFileInfo>

namespace {
// The same bits as mode 0755: the owner writes, and everyone reads and runs.
constexpr QFileDevice::Permissions kEveryoneRuns = QFileDevice::ReadOwner | QFileDevice::WriteOwner
    | QFileDevice::ExeOwner | QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther
    | QFileDevice::ExeOther;
}  // namespace

const QStringList kAsNobody = { "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups" };

UnprivilegedCopies::UnprivilegedCopies()
{
    valid = dir.isValid() && QFile::setPermissions(dir.path(), kEveryoneRuns);
    const QString library = qEnvironmentVariable("TARNWELL_STAGE_DIR") + "/lib/libquenda-qt.so.1";
    if (valid && QFileInfo::exists(library))
        valid = QFile::copy(library, dir.path() + "/libquenda-qt.so.1");
}

QString UnprivilegedCopies::Program(const QString &built) const
{
    const QString copy = dir.path() + "/" + QFileInfo(built).fileName();
    if (!valid)
        return built;
    // An existing copy is reused, so each program name is copied once. A failed copy or chmod
    // falls back to the built path.
    if (!QFileInfo::exists(copy) && !(QFile::copy(built, copy) && QFile::setPermissions(copy, kEveryoneRuns)))
        return built;
    return copy;
}

QProcessEnvironment UnprivilegedCopies::Environment(QProcessEnvironment env) const
{
    if (valid)
        env.insert("LD_LIBRARY_PATH", dir.path());
    return env;
}

const UnprivilegedCopies &UnprivilegedCopies::Get()
{
    static const UnprivilegedCopies copies;
    return copies;
}
