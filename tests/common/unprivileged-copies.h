#pragma once

// Programs of the build made runnable by an unprivileged user. Permission failures can only be
// tested as such a user (root ignores permissions), but a build tree inside a folder that only its
// owner can enter (a checkout under /root, mode 0700) is out of that user's reach. So the programs,
// and the project's shared library that some of them load, are copied into a folder that every user
// can enter; LD_LIBRARY_PATH leads the loader to the copied library, ahead of the build's run path.

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

class UnprivilegedCopies
{
public:
    // The copy of a program of the build (made once), or the program itself when no copy can be made.
    QString Program(const QString &built) const;
    QProcessEnvironment Environment(QProcessEnvironment env) const;

    // One set per test program, removed when it ends.
    static const UnprivilegedCopies &Get();

private:
    UnprivilegedCopies();

    QTemporaryDir dir;
    bool valid = false;
};

// The command prefix that runs a program as the unprivileged user "nobody" (uid and gid 65534).
extern const QStringList kAsNobody;
