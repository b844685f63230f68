#pragma once

#include <QDir>
#include <QDirIterator>
#include <QStringList>

// Everything below a folder, sorted, so that a listing before and after shows any stray write.
inline QStringList listTree(const QString &folder)
{
    QStringList names;
    QDirIterator it(folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
        QDirIterator::Subdirectories);
    while (it.hasNext())
        names << QDir(folder).relativeFilePath(it.next());
    names.sort();
    return names;
}
