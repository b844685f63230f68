#pragma once

// A tmpfs of a fixed small size: a real full disk for the tests of what a write does when it meets one.

#include <QString>
#include <QTemporaryDir>

#include <string>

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
