#pragma once

// Programs of the build made runnable by an unprivileged user. Permission failures can only be
// tested as such a user (root ignores permissions), but a build tree inside a folder that only its
// owner can enter (a checkout under /root, mode 0700) is out of that user's reach. So the programs,
// and the project's shared library that some of them load, are copied into a folder that every user
// can enter; LD_LIBRARY_PATH leads the loader to the copied library, ahead of the build's run path.

#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>

class UnprivilegedCopies
{
public:
    UnprivilegedCopies()
    {
        valid = dir.isValid() && QFile::setPermissions(dir.path(), kEveryoneRuns);
        const QString library = qEnvironmentVariable("TARNWELL_STAGE_DIR") + "/lib/libquenda-qt.so.1";
        if (valid && QFileInfo::exists(library))
            valid = QFile::copy(library, dir.path() + "/libquenda-qt.so.1");
    }

    // The copy of a program of the build (made once), or the program itself when no copy can be made.
    QString Program(const QString &built) const
    {
        const QString copy = dir.path() + "/" + QFileInfo(built).fileName();
        if (!valid)
            return built;
        if (!QFileInfo::exists(copy)
            && !(QFile::copy(built, copy) && QFile::setPermissions(copy, kEveryoneRuns)))
            return built;
        return copy;
    }

    QProcessEnvironment Environment(QProcessEnvironment env) const
    {
        if (valid)
            env.insert("LD_LIBRARY_PATH", dir.path());
        return env;
    }

    // One set per test program, removed when it ends.
    static const UnprivilegedCopies &Get()
    {
        static const UnprivilegedCopies copies;
        return copies;
    }

private:
    static constexpr QFileDevice::Permissions kEveryoneRuns = QFileDevice::ReadOwner | QFileDevice::WriteOwner
        | QFileDevice::ExeOwner | QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther
        | QFileDevice::ExeOther;

    QTemporaryDir dir;
    bool valid = false;
};
