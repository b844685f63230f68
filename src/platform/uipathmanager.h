#pragma once

#include <QHash>
#include <QReadWriteLock>
#include <QString>

// Process-wide registry of named paths. Written once at start-up, read from any thread afterwards.
class UIPathManager
{
public:
    static UIPathManager *getInstance();

    void setPath(const QString &key, const QString &path);
    // The path stored for key, or an empty string for a key that was never set.
    QString getPath(const QString &key) const;

private:
    UIPathManager() = default;
    mutable QReadWriteLock lock;
    QHash<QString, QString> paths;
};
