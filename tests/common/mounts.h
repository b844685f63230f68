#pragma once

// File systems mounted for one test, as real faults and real file system features: a full disk, a
// file system with write-back and a journal, one that shares data blocks. They need root.

#include <QString>
#include <QTemporaryDir>

#include <string>

// A tmpfs of a fixed small size: a real full disk for the tests of what a write does when it meets one.
class SmallTmpfs
{
public:
    // Mounted on folder, or on a temporary folder of its own when folder is empty; mode: the octal
    // mode of its top folder when given. Needs root.
    explicit SmallTmpfs(
        const QString &size, const QString &folder = QString(), const QString &mode = QString());
    // Unmounted however the test ends; lazily when something still holds it.
    ~SmallTmpfs();
    SmallTmpfs(const SmallTmpfs &) = delete;
    SmallTmpfs &operator=(const SmallTmpfs &) = delete;

    bool isMounted() const { return mounted; }
    QString path() const { return mountPoint; }
    std::string path(const std::string &name) const { return mountPoint.toStdString() + "/" + name; }

private:
    QTemporaryDir own;
    QString mountPoint;
    bool mounted = false;
};

// A file system of the given type (ext4, btrfs) in an image file of the given size, loop-mounted on
// folder for the life of the object.
class LoopMount
{
public:
    LoopMount(const QString &type, const QString &image, const QString &folder, const QString &size);
    ~LoopMount();
    LoopMount(const LoopMount &) = delete;
    LoopMount &operator=(const LoopMount &) = delete;

    bool isMounted() const { return mounted; }
    // Why it is not mounted, for a skip message.
    QString error() const { return why; }

private:
    QString mountPoint;
    QString why;
    bool mounted = false;
};
