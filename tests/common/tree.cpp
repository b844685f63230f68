/*
 * Walks a folder with QDirIterator and records each entry's type, bits and content by relative
 * path in a sorted map. The name list, a printable manifest and a capped difference text are all
 * derived from that map. treeNames and treeManifest each take a fresh snapshot, so they show the
 * folder as it is at the time of the call.
 */
#include "common/tree.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>

#include <sys/stat.h>

TreeSnapshot treeSnapshot(const QString &folder)
{
    TreeSnapshot tree;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
        QDirIterator::Subdirectories);
    // Strips the folder and its slash: for "/tmp/x", skip is 7, and "/tmp/x/sub/file" becomes
    // "sub/file".
    const int skip = QDir::cleanPath(folder).size() + 1;
    while (it.hasNext()) {
        const QString path = it.next();
        struct stat st {};
        // lstat, not stat: a link is recorded as a link, never as what it points to.
        if (lstat(QFile::encodeName(path).constData(), &st) != 0)
            continue;  // Gone between listing and looking: not part of the tree any more.
        TreeEntry entry;
        entry.mode = st.st_mode & 07777;
        if (S_ISLNK(st.st_mode)) {
            entry.type = 'l';
            // symLinkTarget gives the target as an absolute path, so a relative link "a" is stored
            // as the folder's path plus "/a".
            entry.content = QFile::encodeName(QFile::symLinkTarget(path));
        } else if (S_ISDIR(st.st_mode)) {
            entry.type = 'd';
            entry.mode = 0;
        } else if (S_ISREG(st.st_mode)) {
            entry.type = 'f';
            QFile file(path);
            // A file that cannot be opened keeps empty content, the same as an empty file.
            if (file.open(QIODevice::ReadOnly))
                entry.content = file.readAll();
        } else {
            entry.type = 'o';  // Never opened: a named pipe would block the reader.
        }
        tree.insert(path.mid(skip), entry);
    }
    return tree;
}

QStringList treeNames(const QString &folder)
{
    return treeSnapshot(folder).keys();
}

QMap<QString, QString> treeManifest(const QString &folder)
{
    QMap<QString, QString> manifest;
    const TreeSnapshot tree = treeSnapshot(folder);
    for (auto it = tree.cbegin(); it != tree.cend(); ++it) {
        // Four octal digits, zero-padded: mode 0644 prints as "0644", and 0 prints as "0000".
        const QString mode = QString("%1").arg(it->mode, 4, 8, QLatin1Char('0'));
        switch (it->type) {
        case 'd':
            manifest.insert(it.key(), QStringLiteral("d"));
            break;
        case 'l':
            manifest.insert(it.key(), "l " + QFile::decodeName(it->content));
            break;
        case 'f':
            manifest.insert(it.key(),
                "f " + mode + " "
                    + QString::fromLatin1(
                        QCryptographicHash::hash(it->content, QCryptographicHash::Sha1).toHex()));
            break;
        default:
            manifest.insert(it.key(), "o " + mode);
        }
    }
    return manifest;
}

QString describeDifference(const QMap<QString, QString> &expected, const QMap<QString, QString> &actual)
{
    QStringList lines;
    // Missing and differing keys come first, in key order; extras follow.
    for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
        if (!actual.contains(it.key()))
            lines << QStringLiteral("missing %1").arg(it.key());
        else if (actual.value(it.key()) != it.value())
            lines << QStringLiteral("differs %1: %2 instead of %3")
                         .arg(it.key(), actual.value(it.key()), it.value());
    }
    for (auto it = actual.cbegin(); it != actual.cend(); ++it) {
        if (!expected.contains(it.key()))
            lines << QStringLiteral("extra %1").arg(it.key());
    }
    // At most eight lines are shown; with ten differences the text ends with "; and 2 more".
    const int shown = qMin(lines.size(), 8);
    QString text = QStringList(lines.mid(0, shown)).join(QStringLiteral("; "));
    if (lines.size() > shown)
        text += QStringLiteral("; and %1 more").arg(lines.size() - shown);
    return text;
}
