#pragma once

// One snapshot of a folder tree, for comparing a copy with its source or a tree before and after an
// operation that must leave it alone.

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

struct TreeEntry {
    // 'd' folder, 'f' regular file, 'l' symbolic link, 'o' anything else.
    char type = '?';
    // Permission bits; 0 for folders, which get the mode that folder creation gives, not the source's.
    int mode = 0;
    // The bytes of a file, the target of a link.
    QByteArray content;

    bool operator==(const TreeEntry &other) const
    {
        return type == other.type && mode == other.mode && content == other.content;
    }
    bool operator!=(const TreeEntry &other) const { return !(*this == other); }
};

using TreeSnapshot = QMap<QString, TreeEntry>;

// Every entry below folder by relative path, hidden ones included; links are not followed.
TreeSnapshot treeSnapshot(const QString &folder);

// The relative paths below folder, sorted, so that a listing before and after shows any stray write.
QStringList treeNames(const QString &folder);

// The snapshot as one line per entry ("d", "l <target>", "f <mode> <sha1>", "o <mode>"): short to
// print in a failure message.
QMap<QString, QString> treeManifest(const QString &folder);

// The first few differences between two manifests, for a failure message.
QString describeDifference(const QMap<QString, QString> &expected, const QMap<QString, QString> &actual);
