/*
 * Mounts a tmpfs with the given size, and the top folder's mode when given, for the object's
 * lifetime, using the mount and umount commands.
 */
#include "common/small-tmpfs.h"

#include <QProcess>

SmallTmpfs::SmallTmpfs(const QString &size, const QString &folder, const QString &mode)
    : mountPoint(folder.isEmpty() ? own.path() : folder)
{
    if (folder.isEmpty() && !own.isValid())
        return;
    const QString options = "size=" + size + (mode.isEmpty() ? QString() : ",mode=" + mode);
    mounted = QProcess::execute("mount", { "-t", "tmpfs", "-o", options, "tmpfs", mountPoint }) == 0;
}

SmallTmpfs::~SmallTmpfs()
{
    if (mounted && QProcess::execute("umount", { mountPoint }) != 0)
        QProcess::execute("umount", { "-l", mountPoint });
}
