#pragma once

// A private HOME for one test: the path registry pointed into it, the debug log written beside it,
// and client packages to install from.

#include "service-paths.h"

#include "common/files.h"
#include "common/log-capture.h"
#include "common/tree.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QtTest>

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
        qputenv("HOME", QFile::encodeName(home));
        RegisterServicePaths(home, root);
        log = std::make_unique<LogCapture>("service_debug=7\nfile_op_debug=7\n", dir.path() + "/log");
    }

    QString LogFile() const { return log->logFile(); }
    QString LevelFile() const { return log->levelFile(); }

    // The log's messages without time, ids and source position, as "LEVEL message".
    QStringList LogMessages() const { return log->messages(); }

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

    // Lets the unprivileged user work in HOME (with ~/.Tarnwell made) and write the log; the package
    // stays root's.
    [[nodiscard]] bool HandToNobody() const
    {
        return QDir().mkpath(Tarnwell())
            && QFile::setPermissions(dir.path(),
                QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                    | QFileDevice::ReadOther | QFileDevice::ExeOther)
            && QProcess::execute("chown", { "-R", "65534:65534", home, dir.path() + "/log" }) == 0;
    }

    QString Tarnwell() const { return home + "/.Tarnwell"; }
    QString App() const { return home + "/.Tarnwell/Tarnwell.app"; }
    QString Package() const { return root + "/package/nimbarro"; }

    QTemporaryDir dir;
    QString home;
    QString root;

private:
    std::unique_ptr<LogCapture> log;
};

// A client package: version record, UI executable, start script that leaves a marker, and data.
inline void MakePackage(const QString &folder, const QString &build, const QByteArray &payload = "v")
{
    QVERIFY(writeFile(folder + "/INFO", infoText(build)));
    QVERIFY(writeFile(folder + "/bin/ostrel-ui", "#!/bin/sh\nexit 0\n" + payload, 0755));
    QVERIFY(writeFile(folder + "/package/start-stop",
        "#!/bin/sh\nprintf '%s' \"$1\" > \"$HOME/.Tarnwell/started\"\n", 0755));
    QVERIFY(writeFile(folder + "/share/readme.txt", "build " + build.toUtf8() + " " + payload));
    QVERIFY(writeFile(folder + "/share/deep/er/data.bin", QByteArray(20000, 'd') + payload));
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
        QVERIFY(writeFile(path, bytes, (i % 3 == 0) ? 0755 : 0644));
    }
    MakePackage(folder, build);
}
