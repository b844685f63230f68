#include "platform/uipathmanager.h"

UIPathManager *UIPathManager::getInstance()
{
    static UIPathManager instance;
    return &instance;
}

void UIPathManager::setPath(const QString &key, const QString &path)
{
    QWriteLocker locker(&lock);
    paths.insert(key, path);
}

QString UIPathManager::getPath(const QString &key) const
{
    // Callers read from the GUI and the worker thread without a lock of their own; an uncontended
    // read lock costs little and keeps a late setPath from racing with them.
    QReadLocker locker(&lock);
    return paths.value(key);
}
