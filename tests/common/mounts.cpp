/*
 * Mounts a small tmpfs, or a loop-mounted image, through the mount, truncate, mkfs and umount
 * commands, and keeps it mounted for the object's lifetime. Each constructor records success or
 * failure instead of throwing.
 */
#include "common/mounts.h"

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

LoopMount::LoopMount(const QString &type, const QString &image, const QString &folder, const QString &size)
    : mountPoint(folder)
{
    const QString mkfs = "mkfs." + type;
    // Forced: the image is new, and without it mkfs asks or refuses.
    const QString force = type == "ext4" ? "-F" : "-f";
    // truncate sets the image file to the given size. A failure here or in mkfs gets the same
    // reason.
    if (QProcess::execute("truncate", { "-s", size, image }) != 0
        || QProcess::execute(mkfs, { "-q", force, image }) != 0)
        why = mkfs + " not available";
    else if (QProcess::execute("mount", { "-o", "loop", image, mountPoint }) != 0)
        why = "loop mount refused in this environment";
    else
        mounted = true;
}

LoopMount::~LoopMount()
{
    if (mounted)
        QProcess::execute("umount", { mountPoint });
}
