#pragma once

// A private HOME for one test: the path registry pointed into it, the debug log written into it,
// and small helpers to build packages and compare trees.

#include "service-paths.h"
#include "support/debug-log.h"

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

class TestHome
{
public:
    // base is the folder name of HOME inside the temporary folder (it may hold blanks). The log lives
    // outside HOME so that a test may remove or remount anything in it.
    explicit TestHome(const QString &base = QStringLiteral("home"))
    {
        home = dir.path() + "/" + base;
        root = dir.path() + "/system";
        QDir().mkpath(home);
        QDir().mkpath(root);
        QDir().mkpath(dir.path() + "/log");
        qputenv("HOME", QFile::encodeName(home));
        RegisterServicePaths(home, root);
        QFile levels(LevelFile());
        if (levels.open(QIODevice::WriteOnly))
            levels.write("service_debug=7\nfile_op_debug=7\n");
        levels.close();
        LogSetup(File, LogFile().toStdString(), LevelFile().toStdString(), 50, 1);
    }

    QString LogFile() const { return dir.path() + "/log/launcher.log"; }
    QString LevelFile() const { return dir.path() + "/launcher.debug"; }

    // The log's messages without time, ids and source position, as "LEVEL message".
    QStringList LogMessages() const
    {
        QFile file(LogFile());
        if (!file.open(QIODevice::ReadOnly))
            return {};
        QStringList messages;
        const QList<QByteArray> lines = file.readAll().split('\n');
        for (const QByteArray &raw : lines) {
            const QString line = QString::fromUtf8(raw);
            const int open = line.indexOf(") [");
            const int close = line.indexOf("] ", open);
            const int position = line.indexOf("): ", close);
            if (open < 0 || close < 0 || position < 0)
                continue;
            messages << line.mid(open + 3, close - open - 3) + " " + line.mid(position + 3);
        }
        return messages;
    }

    // Messages of one level that start with prefix.
    QStringList Messages(const QString &level, const QString &prefix = QString()) const
    {
        QStringList found;
        const QStringList all = LogMessages();
        for (const QString &message : all) {
            if (message.startsWith(level + " " + prefix))
                found << message;
        }
        return found;
    }

    // Environment for a helper process that works on this HOME and logs into the same file.
    QProcessEnvironment HelperEnvironment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home);
        env.insert("SERVICE_ROOT", root);
        env.insert("SERVICE_LOG", LogFile());
        env.insert("SERVICE_LEVELS", LevelFile());
        return env;
    }

    QString Tarnwell() const { return home + "/.Tarnwell"; }
    QString App() const { return home + "/.Tarnwell/Tarnwell.app"; }
    QString Package() const { return root + "/package/nimbarro"; }

    QTemporaryDir dir;
    QString home;
    QString root;
};

inline void WriteFile(const QString &path, const QByteArray &bytes, int mode = 0644)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(path));
    QCOMPARE(file.write(bytes), qint64(bytes.size()));
    file.close();
    QCOMPARE(chmod(QFile::encodeName(path).constData(), static_cast<mode_t>(mode)), 0);
}

inline QByteArray InfoText(const QString &build)
{
    return "[Version]\nmajor_version=3\nminor_version=1\nbuild_version=" + build.toUtf8()
        + "\nicon_overlay_version=7\n";
}

// A client package: version record, UI executable, start script that leaves a marker, and data.
inline void MakePackage(const QString &folder, const QString &build, const QByteArray &payload = "v")
{
    WriteFile(folder + "/INFO", InfoText(build));
    WriteFile(folder + "/bin/ostrel-ui", "#!/bin/sh\nexit 0\n" + payload, 0755);
    WriteFile(folder + "/package/start-stop", "#!/bin/sh\nprintf '%s' \"$1\" > \"$HOME/.Tarnwell/started\"\n",
        0755);
    WriteFile(folder + "/share/readme.txt", "build " + build.toUtf8() + " " + payload);
    WriteFile(folder + "/share/deep/er/data.bin", QByteArray(20000, 'd') + payload);
}

struct TreeEntry {
    char type = '?';
    int mode = 0;
    QByteArray content;
    bool operator==(const TreeEntry &other) const
    {
        return type == other.type && mode == other.mode && content == other.content;
    }
};

// Every entry below folder with its type, permission bits and bytes (link text for links).
inline QMap<QString, TreeEntry> Tree(const QString &folder)
{
    QMap<QString, TreeEntry> tree;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
        QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        struct stat st {
        };
        if (lstat(QFile::encodeName(path).constData(), &st) != 0)
            continue;
        TreeEntry entry;
        entry.mode = st.st_mode & 07777;
        if (S_ISLNK(st.st_mode)) {
            entry.type = 'l';
            entry.content = QFile::encodeName(QFileInfo(path).symLinkTarget());
        } else if (S_ISDIR(st.st_mode)) {
            entry.type = 'd';
            entry.mode = 0;  // Folders get the mode that folder creation gives, not the source's.
        } else {
            entry.type = 'f';
            QFile file(path);
            if (file.open(QIODevice::ReadOnly))
                entry.content = file.readAll();
        }
        tree.insert(path.mid(folder.size() + 1), entry);
    }
    return tree;
}

inline int Mode(const QString &path)
{
    struct stat st {
    };
    if (lstat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return st.st_mode & 07777;
}

// A package of many files of mixed sizes in nested folders, with its INFO, the same for a given seed.
inline void MakeLargePackage(
    const QString &folder, int files, qint64 totalBytes, const QString &build, quint32 seed = 1)
{
    QRandomGenerator random(seed);
    const qint64 average = totalBytes / files;
    QByteArray block(1 << 20, Qt::Uninitialized);
    for (int i = 0; i < block.size(); ++i)
        block[i] = static_cast<char>(random.generate());
    for (int i = 0; i < files; ++i) {
        const QString path = QString("%1/d%2/e%3/f%4.bin").arg(folder).arg(i % 7).arg(i % 13).arg(i);
        // Mostly small files, now and then one ten times the average.
        const qint64 size = (i % 10 == 0) ? average * 5 : average / 2 + random.bounded(int(average / 4 + 1));
        QByteArray bytes
            = block.mid(int(random.bounded(block.size() / 2)), int(qMin<qint64>(size, block.size() / 2)));
        bytes.append(QByteArray::number(i));
        WriteFile(path, bytes, (i % 3 == 0) ? 0755 : 0644);
    }
    MakePackage(folder, build);
}
