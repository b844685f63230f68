#include "common/small-tmpfs.h"

#include <QProcess>

SmallTmpfs::SmallTmpfs(const QString &size, const QString &folder)
    : mountPoint(folder.isEmpty() ? own.path() : folder)
{
    if (folder.isEmpty() && !own.isValid())
        return;
    mounted = QProcess::execute("mount", { "-t", "tmpfs", "-o", "size=" + size, "tmpfs", mountPoint }) == 0;
}

SmallTmpfs::~SmallTmpfs()
{
    if (mounted && QProcess::execute("umount", { mountPoint }) != 0)
        QProcess::execute("umount", { "-l", mountPoint });
}
