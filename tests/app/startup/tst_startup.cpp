// Start-up: the path registry and the platform choice in process, then the launcher itself as a
// process in an installation of its own (X/bin, X/lib) with its own HOME: the printed plug-in path,
// the registered paths as the log dump shows them, the single-instance guard, a home folder the user
// cannot write, one that is not there or not named, and the information options.

#include "app/display-platform.h"
#include "app/startup.h"
#include "platform/uipathmanager.h"

#include "common/files.h"
#include "common/log-capture.h"
#include "common/tree.h"
#include "common/unprivileged-copies.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Keys in the order the launcher registers them: the first eight pair by index with kBelowBase in
// registeredPaths. The ninth, root_resource_path, has no per-user part and is compared on its own,
// so the loop over kBelowBase never reaches it.
const QStringList kPathKeys {
    "user_tarnwell_path",
    "user_tarnwell_app_path",
    "user_tarnwell_resource_path",
    "user_tarnwell_data_path",
    "user_tarnwell_working_dir_path",
    "user_tarnwell_ui_path",
    "user_nimbarro_path",
    "user_nimbarro_resource_path",
    "root_resource_path",
};

// The per-user part of every key below the base folder, in registration order.
const QStringList kBelowBase {
    "/.Tarnwell",
    "/.Tarnwell/Tarnwell.app",
    "/.Tarnwell/Tarnwell.app",
    "/.Tarnwell/data",
    "/.Tarnwell/Tarnwell.app/bin",
    "/.Tarnwell/Tarnwell.app/bin/ostrel-ui",
    "/.Nimbarro",
    "/.Nimbarro/Nimbarro.app",
};

// One version record is written both to the installation's INFO and to the user's copy's INFO.
// With both equal, the launcher logs "no need to upgrade" instead of installing, which
// secondLauncherLeavesAtOnce and homeNameNotUtf8 rely on.
const char kVersionRecord[] = "[Version]\nmajor_version=3\nminor_version=1\nbuild_version=120\n"
                              "icon_overlay_version=1\n";

// Removes the destination first, because QFile::copy refuses to overwrite an existing file. It
// creates the parent folder and returns false if either step fails.
bool copyFile(const QString &from, const QString &to)
{
    QFile::remove(to);
    return QDir().mkpath(QFileInfo(to).absolutePath()) && QFile::copy(from, to);
}

// A system installation of its own: the launcher from the build's stage, its library and the
// offscreen platform plug-in, and a level file that lets the start-up lines through.
class Installation
{
public:
    // If the stage folder or launcher variable is empty, or any needed file is absent, only
    // missing is set and the constructor returns with ok false and root empty.
    // REQUIRE_INSTALLATION then skips instead of failing.
    Installation()
    {
        const QString stage = qEnvironmentVariable("TARNWELL_STAGE_DIR");
        const QString launcher = qEnvironmentVariable("TARNWELL_LAUNCHER");
        const QStringList needed { launcher, stage + "/lib/libquenda-qt.so.1",
            stage + "/lib/plugins/platforms/libqoffscreen.so" };
        for (const QString &file : needed) {
            if (stage.isEmpty() || launcher.isEmpty() || !QFileInfo::exists(file)) {
                missing = QStringLiteral("the staged installation lacks '%1' (build the whole project first)")
                              .arg(file);
                return;
            }
        }
        // The launcher lands in X/bin and its library and plug-in in X/lib, so the launcher
        // reaches X/lib from its own folder. The && chain stops at the first failed copy, write or
        // chmod, leaving ok false.
        root = QDir::cleanPath(dir.path());
        exe = root + "/bin/tarnwell-launcher";
        // Copies, not links: the launcher finds its library through its own real location.
        ok = dir.isValid() && copyFile(launcher, exe) && copyFile(needed[1], root + "/lib/libquenda-qt.so.1")
            && copyFile(needed[2], root + "/lib/plugins/platforms/libqoffscreen.so")
            && writeFile(root + "/log/launcher.debug", "launcher_debug=7\n")
            // Readable for the unprivileged user of the read-only home case.
            && ::chmod(QFile::encodeName(root).constData(), 0755) == 0;
    }

    // Declared first, so the folder exists before the constructor body copies into it. It is
    // removed with everything below it when the Installation goes out of scope.
    QTemporaryDir dir;
    QString root;
    QString exe;
    // Non-empty means the build's stage was incomplete. The test is skipped with this text rather
    // than failed.
    QString missing;
    // True only when the folder was made and every copy, the level file and the chmod succeeded.
    bool ok = false;
};

// Starts from the caller's environment but removes the desktop, data home, runtime folder and
// plug-in path variables. The launcher's paths then follow HOME alone, and its platform plug-in
// can come only from the installation. A QString() home is inserted as an empty HOME, which
// callers then replace or remove.
QProcessEnvironment launcherEnvironment(const QString &home)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home);
    env.insert("QT_QPA_PLATFORM", "offscreen");
    for (const char *name : { "XDG_CURRENT_DESKTOP", "XDG_DATA_HOME", "XDG_RUNTIME_DIR", "QT_PLUGIN_PATH",
             "QT_QPA_PLATFORM_PLUGIN_PATH" })
        env.remove(name);
    return env;
}

// The defaults describe a run that never finished; runToEnd overwrites every field.
struct Outcome {
    bool finished = false;
    int exitCode = -1;
    QProcess::ExitStatus exitStatus = QProcess::CrashExit;
    QByteArray out;
    QByteArray err;
};

// Waits at most 60 seconds. On a timeout it kills the process and waits again, so the exit fields
// describe the killed process while finished stays false for the caller to check. Output is read
// only after the end, so it holds everything written.
Outcome runToEnd(QProcess &process)
{
    Outcome outcome;
    outcome.finished = process.waitForFinished(60000);
    if (!outcome.finished) {
        process.kill();
        process.waitForFinished();
    }
    outcome.exitCode = process.exitCode();
    outcome.exitStatus = process.exitStatus();
    outcome.out = process.readAllStandardOutput();
    outcome.err = process.readAllStandardError();
    return outcome;
}

// With a prefix, its first element is started and the launcher path is appended as the last
// argument. The launcher itself then gets no arguments of its own. For example, {"sh", "-c",
// script, dir} runs sh with $0 = dir and $1 = the launcher.
Outcome runLauncher(const QString &program, const QProcessEnvironment &env,
    const QString &workDir = QString(), const QStringList &prefix = QStringList())
{
    QProcess process;
    process.setProcessEnvironment(env);
    if (!workDir.isEmpty())
        process.setWorkingDirectory(workDir);
    if (prefix.isEmpty())
        process.start(program, QStringList());
    else
        process.start(prefix.first(), prefix.mid(1) + QStringList { program });
    return runToEnd(process);
}

// The log lines in a program's standard error, without what Qt itself prints there.
QList<LogLine> logLines(const QByteArray &err)
{
    // parseLog leaves the level empty for text that is not a log line. Those are the lines Qt
    // prints, and they are dropped here.
    QList<LogLine> lines = parseLog(err);
    lines.erase(
        std::remove_if(lines.begin(), lines.end(), [](const LogLine &line) { return line.level.isEmpty(); }),
        lines.end());
    return lines;
}

// The message texts of the log lines written from one source file.
QStringList messagesFrom(const QString &logFile, const QString &source)
{
    // Reads the log file once per call. A run's later messages therefore show up when the same
    // file is read again after another run has appended to it.
    QStringList messages;
    for (const LogLine &line : readLog(logFile)) {
        if (line.source == source)
            messages << line.message;
    }
    return messages;
}

}  // namespace

// The do/while(0) makes the macro one statement. QSKIP and QVERIFY return from the enclosing
// function, so it must be used directly in a test function, not in a helper.
#define REQUIRE_INSTALLATION(installation)                                                                   \
    do {                                                                                                     \
        if (!(installation).missing.isEmpty())                                                               \
            QSKIP(qPrintable((installation).missing));                                                       \
        QVERIFY((installation).ok);                                                                          \
    } while (0)

class TestStartup : public QObject
{
    Q_OBJECT
private slots:
    // Runs registerPaths in this process. Each row sets HOME and the XDG variables through
    // qputenv, since the registry reads the live environment.
    void registeredPaths_data();
    void registeredPaths();

    // From here on the launcher runs as a separate process against an Installation.
    void printedPluginPath_data();
    void printedPluginPath();
    void pathDumpInTheLog_data();
    void pathDumpInTheLog();
    void secondLauncherLeavesAtOnce();
    void readOnlyHome();

    // chooseDisplay is given an environment built from the row alone, so nothing of the machine's
    // session takes part.
    void platformChoice_data();
    void platformChoice();
    void homeFromAccount_data();
    void homeFromAccount();
    void accountHomeInstalls_data();
    void accountHomeInstalls();
    void missingHomeIsNotCreated_data();
    void missingHomeIsNotCreated();
    void anotherUsersHome_data();
    void anotherUsersHome();
    void homeNameNotUtf8();
    void informationOptions_data();
    void informationOptions();
    void failedPlatformRunsAgainWithout();
};

void TestStartup::registeredPaths_data()
{
    // A null QVariant means the variable is unset, which is distinct from the empty string of some
    // rows.
    QTest::addColumn<QVariant>("desktop");   // null: unset
    QTest::addColumn<QVariant>("dataHome");  // null: unset
    QTest::addColumn<QString>("homeSuffix");
    // "HOME" expects the home folder itself; any other value is appended to the cleaned scratch
    // path.
    QTest::addColumn<QString>("base");  // "HOME", or a path below the test's folder

    QTest::newRow("desktop unset") << QVariant() << QVariant("/data/u") << ""
                                   << "HOME";
    QTest::newRow("other desktop") << QVariant("ubuntu:GNOME") << QVariant("/data/u") << ""
                                   << "HOME";
    // Only the exact value "Deepin" with an absolute, non-empty data home moves the base there.
    // Lower case, a list like "Deepin:GNOME", an empty value or a relative value all fall back to
    // HOME.
    QTest::newRow("Deepin with data home") << QVariant("Deepin") << QVariant("/data/u") << ""
                                           << "/data/u";
    QTest::newRow("Deepin, data home ending in /") << QVariant("Deepin") << QVariant("/data/u/") << ""
                                                   << "/data/u";
    // Registration cleans the path: scratch + "/data//u/" becomes scratch + "/data/u" in every
    // registered key.
    QTest::newRow("Deepin, data home with //") << QVariant("Deepin") << QVariant("/data//u/") << ""
                                               << "/data/u";
    QTest::newRow("Deepin without data home") << QVariant("Deepin") << QVariant() << ""
                                              << "HOME";
    QTest::newRow("Deepin, empty data home") << QVariant("Deepin") << QVariant("") << ""
                                             << "HOME";
    // Invalid by the XDG rules; taken as it stands it would put the user's copy below the working folder.
    QTest::newRow("Deepin, relative data home") << QVariant("Deepin") << QVariant("data/u") << ""
                                                << "HOME";
    QTest::newRow("deepin in lower case") << QVariant("deepin") << QVariant("/data/u") << ""
                                          << "HOME";
    QTest::newRow("Deepin inside a list") << QVariant("Deepin:GNOME") << QVariant("/data/u") << ""
                                          << "HOME";
    // A trailing "/" on HOME must not show up in the keys, so the expected base is home without
    // it.
    QTest::newRow("home ending in /") << QVariant() << QVariant() << "/"
                                      << "HOME";
}

void TestStartup::registeredPaths()
{
    QFETCH(QVariant, desktop);
    QFETCH(QVariant, dataHome);
    QFETCH(QString, homeSuffix);
    QFETCH(QString, base);

    QTemporaryDir scratch;
    QVERIFY(scratch.isValid());
    // The home folder is never created; only the strings registered for it are compared.
    const QString home = QDir::cleanPath(scratch.path()) + "/home";
    qputenv("HOME", QFile::encodeName(home + homeSuffix));
    if (desktop.isNull())
        qunsetenv("XDG_CURRENT_DESKTOP");
    else
        qputenv("XDG_CURRENT_DESKTOP", desktop.toString().toUtf8());
    // Absolute row values are rebased under the scratch folder. For example, "/data/u" becomes
    // <scratch>/data/u. Relative and empty values stay as they are, since they must be rejected as
    // they stand.
    QString dataValue = dataHome.toString();
    if (dataValue.startsWith('/'))
        dataValue = QDir::cleanPath(scratch.path()) + dataValue;
    if (dataHome.isNull())
        qunsetenv("XDG_DATA_HOME");
    else
        qputenv("XDG_DATA_HOME", QFile::encodeName(dataValue));
    // For the Deepin rows the expected base is the cleaned form of the rebased value.
    const QString expectedBase = base == "HOME" ? home : QDir::cleanPath(scratch.path()) + base;

    // registerPaths stores into the UIPathManager singleton. Each row overwrites the keys of the
    // row before it.
    registerPaths();

    UIPathManager *paths = UIPathManager::getInstance();
    // Compares only the eight keys that have a per-user part below the base.
    for (int i = 0; i < kBelowBase.size(); ++i)
        QCOMPARE(paths->getPath(kPathKeys[i]), expectedBase + kBelowBase[i]);
    // root_resource_path follows the running executable, one folder above its own, whatever HOME
    // and the XDG variables say.
    QCOMPARE(paths->getPath("root_resource_path"),
        QDir::cleanPath(QCoreApplication::applicationDirPath() + "/.."));
    // userInstallPath returns the data home as it was given, not cleaned. For "/data//u/" it is
    // <scratch>/data//u/, while the registered keys above use <scratch>/data/u.
    QCOMPARE(userInstallPath(), base == "HOME" ? home : dataValue);
    // Unset so that later in-process tests do not inherit this row's desktop and data home. HOME
    // is left as the row set it.
    qunsetenv("XDG_CURRENT_DESKTOP");
    qunsetenv("XDG_DATA_HOME");
}

void TestStartup::printedPluginPath_data()
{
    // A leading "./" makes the test start the launcher by that relative name with X/bin as its
    // working folder. Any other value is appended to the installation root.
    QTest::addColumn<QString>("program");   // below the installation; "./" names it from X/bin
    QTest::addColumn<QString>("expected");  // below the installation, or relative as printed

    QTest::newRow("full path") << "/bin/tarnwell-launcher"
                               << "/lib/plugins";
    QTest::newRow("full path through ..") << "/bin/../bin/tarnwell-launcher"
                                          << "/lib/plugins";
    // Started as ./tarnwell-launcher from X/bin, the launcher prints the path relative to how it
    // was named: "../lib/plugins", not an absolute path.
    QTest::newRow("relative to the working folder") << "./tarnwell-launcher"
                                                    << "../lib/plugins";
}

void TestStartup::printedPluginPath()
{
    QFETCH(QString, program);
    QFETCH(QString, expected);
    Installation installation;
    REQUIRE_INSTALLATION(installation);
    QTemporaryDir home;

    // Relative rows run from X/bin, so that "./tarnwell-launcher" names the installed copy.
    const bool relative = program.startsWith("./");
    const QString x = installation.root;
    const Outcome outcome = runLauncher(relative ? program : x + program, launcherEnvironment(home.path()),
        relative ? x + "/bin" : QString());

    // Standard error goes into the failure message so that a hung or failing launcher can be told
    // apart.
    QVERIFY2(outcome.finished, outcome.err.constData());
    // The platform plug-in came from that folder: there is no other place it could be loaded from.
    QCOMPARE(outcome.exitStatus, QProcess::NormalExit);
    QVERIFY2(outcome.exitCode == 0, outcome.err.constData());
    const QString printed = relative ? expected : x + expected;
    // Standard output must be exactly this one line. Anything else printed there fails the
    // comparison.
    QCOMPARE(outcome.out, "lib path = '" + printed.toUtf8() + "'\n");
}

void TestStartup::pathDumpInTheLog_data()
{
    QTest::addColumn<QVariant>("desktop");
    QTest::addColumn<QVariant>("dataHome");  // below the test's folder
    // True only for the exact "Deepin" row, the one case where the log lies below the data home.
    QTest::addColumn<bool>("inDataHome");

    QTest::newRow("desktop unset") << QVariant() << QVariant("/data/u") << false;
    QTest::newRow("Deepin with data home ending in /") << QVariant("Deepin") << QVariant("/data/u/") << true;
    QTest::newRow("deepin in lower case") << QVariant("deepin") << QVariant("/data/u") << false;
}

void TestStartup::pathDumpInTheLog()
{
    QFETCH(QVariant, desktop);
    QFETCH(QVariant, dataHome);
    QFETCH(bool, inDataHome);
    Installation installation;
    REQUIRE_INSTALLATION(installation);
    QTemporaryDir scratch;
    const QString home = QDir::cleanPath(scratch.path()) + "/home";
    // The home is created, since the launcher installs and logs nothing in a home folder that does
    // not exist.
    QVERIFY(QDir().mkpath(home));

    QProcessEnvironment env = launcherEnvironment(home);
    if (!desktop.isNull())
        env.insert("XDG_CURRENT_DESKTOP", desktop.toString());
    // XDG_DATA_HOME is set in every row, so the rows without "Deepin" check that it is ignored.
    env.insert("XDG_DATA_HOME", QDir::cleanPath(scratch.path()) + dataHome.toString());
    const Outcome outcome = runLauncher(installation.exe, env);
    QVERIFY2(outcome.finished && outcome.exitStatus == QProcess::NormalExit, outcome.err.constData());
    QCOMPARE(outcome.exitCode, 0);

    // cleanPath drops the row's trailing "/": <scratch>/data/u/ becomes <scratch>/data/u, where
    // the log is expected.
    const QString base = inDataHome ? QDir::cleanPath(scratch.path() + dataHome.toString()) : home;
    const QString logFile = base + "/.Tarnwell/log/launcher.log";
    QVERIFY2(QFileInfo::exists(logFile), qPrintable(logFile));
    // Only the startup source's lines, which form the path dump, are compared, and in order.
    const QStringList dump = messagesFrom(logFile, "src/app/startup.cpp");
    // Names in the dump that are not among kPathKeys are expected with an empty value.
    // root_resource_path is the installation root, one folder above X/bin.
    QCOMPARE(dump,
        (QStringList { ">>> user_nimbarro_path = " + base + "/.Nimbarro", ">>> user_nimbarro_app_path = ",
            ">>> user_nimbarro_resource_path = " + base + "/.Nimbarro/Nimbarro.app",
            ">>> user_nimbarro_data_path = ", ">>> user_nimbarro_working_dir_path = ",
            ">>> user_nimbarro_tarnwell_ui_path = ", ">>> root_resource_path = " + installation.root }));
    // With the data home in use, nothing may be written below HOME.
    if (inDataHome)
        QVERIFY(!QFileInfo::exists(home + "/.Tarnwell/log"));
    // The run went through to its end on the worker thread.
    const QStringList run = messagesFrom(logFile, "src/app/launcher.cpp");
    // "done" must be the launcher's last message, so the run was not cut short after "running".
    QVERIFY2(run.contains("running") && run.last() == "done", qPrintable(run.join(" | ")));
}

void TestStartup::secondLauncherLeavesAtOnce()
{
    Installation installation;
    REQUIRE_INSTALLATION(installation);
    QTemporaryDir scratch;
    const QString home = QDir::cleanPath(scratch.path()) + "/home";
    const QString marks = QDir::cleanPath(scratch.path()) + "/marks";
    QVERIFY(QDir().mkpath(marks));

    // A user's copy that is up to date, whose start script holds the first launcher until released.
    const QString app = home + "/.Tarnwell/Tarnwell.app";
    // Mode 0755, so that both scripts can be executed.
    const int exec = 0755;
    // Equal version records in the installation and the copy lead to "no need to upgrade". The
    // first launcher goes straight to the start script.
    QVERIFY(writeFile(installation.root + "/INFO", kVersionRecord));
    QVERIFY(writeFile(app + "/INFO", kVersionRecord));
    QVERIFY(writeFile(app + "/bin/ostrel-ui", "#!/bin/sh\nexit 0\n", exec));
    // The script marks that it has started, then polls every 0.05 s until the release file
    // appears. Meanwhile the first launcher stays alive and holds the single-instance guard.
    QVERIFY(writeFile(app + "/package/start-stop",
        QStringLiteral("#!/bin/sh\n: > '%1/started'\n"
                       "while [ ! -e '%1/release' ]; do sleep 0.05; done\n")
            .arg(marks)
            .toUtf8(),
        exec));
    // However the test ends, the script must not keep waiting.
    struct Release {
        QString path;
        // Its result is discarded on purpose, since a destructor has no way to report it.
        ~Release() { static_cast<void>(writeFile(path, "")); }
    } release { marks + "/release" };

    // One environment, so that all three runs share one HOME, and with it one guard and one log
    // file.
    const QProcessEnvironment env = launcherEnvironment(home);
    QProcess first;
    first.setProcessEnvironment(env);
    first.start(installation.exe, QStringList());
    QVERIFY(first.waitForStarted());
    // Waits for the script's mark, not just for the process start. Only then is the first launcher
    // known to hold the guard.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(marks + "/started"), 30000);

    // Started while the first is held in the script, it must finish on its own with exit code 0
    // and print the same plug-in line.
    const Outcome second = runLauncher(installation.exe, env);
    QVERIFY2(second.finished && second.exitStatus == QProcess::NormalExit, second.err.constData());
    QCOMPARE(second.exitCode, 0);
    QCOMPARE(second.out, "lib path = '" + installation.root.toUtf8() + "/lib/plugins'\n");
    // The first is still held, so the second really overlapped it.
    QCOMPARE(first.state(), QProcess::Running);

    // The second one set its log up too, then left before running anything.
    const QString logFile = home + "/.Tarnwell/log/launcher.log";
    // Both runs append to one log. The "already launched" line can only come from the second,
    // since the first is still waiting.
    QStringList messages = messagesFrom(logFile, "src/app/main.cpp");
    QCOMPARE(messages, QStringList { "app has already launched, return" });
    // Each run writes seven path-dump lines, as pathDumpInTheLog shows, so 14 means the second run
    // dumped its paths as well before leaving.
    QCOMPARE(messagesFrom(logFile, "src/app/startup.cpp").size(), 14);
    // Only the first run's lines are present: the second logged nothing from the launcher source.
    QCOMPARE(
        messagesFrom(logFile, "src/app/launcher.cpp"), (QStringList { "running", "no need to upgrade" }));

    // Written here rather than left to Release, so the first launcher can end before its outcome
    // is read. A second write at scope exit does no harm.
    QVERIFY(writeFile(release.path, ""));
    // Up to 60 seconds for the first launcher to end after its script is released.
    const Outcome firstOutcome = runToEnd(first);
    QVERIFY2(firstOutcome.finished && firstOutcome.exitStatus == QProcess::NormalExit,
        firstOutcome.err.constData());
    QCOMPARE(firstOutcome.exitCode, 0);
    QCOMPARE(messagesFrom(logFile, "src/app/launcher.cpp"),
        (QStringList { "running", "no need to upgrade", "done" }));

    // With the first one gone, the guard is free again.
    const Outcome third = runLauncher(installation.exe, env);
    QVERIFY(third.finished);
    QCOMPARE(third.exitCode, 0);
    // Still one line, so the third run was not taken for a second instance.
    QCOMPARE(messagesFrom(logFile, "src/app/main.cpp").size(), 1);
    // Two "done" lines, from the first and the third run.
    QCOMPARE(messagesFrom(logFile, "src/app/launcher.cpp").count("done"), 2);
}

void TestStartup::readOnlyHome()
{
    Installation installation;
    REQUIRE_INSTALLATION(installation);
    // Skips rather than fails where setpriv is absent.
    if (QStandardPaths::findExecutable("setpriv").isEmpty())
        QSKIP("setpriv is needed to run the launcher as an unprivileged user");
    QTemporaryDir scratch;
    // Owned by root and not writable for the unprivileged user that runs the launcher.
    const QString home = QDir::cleanPath(scratch.path()) + "/home";
    QVERIFY(QDir().mkpath(home));
    // QTemporaryDir makes its folder private to its owner, so it is opened to 0755 to let the
    // unprivileged user reach the home inside it.
    QVERIFY(::chmod(QFile::encodeName(scratch.path()).constData(), 0755) == 0);
    // Mode 0555: the unprivileged user can enter and read the home folder but cannot create
    // anything in it.
    QVERIFY(::chmod(QFile::encodeName(home).constData(), 0555) == 0);

    // The home is also the working folder, so a file written relative to the working folder would
    // show up in the listing below.
    const Outcome outcome = runLauncher(installation.exe, launcherEnvironment(home), home, kAsNobody);

    QVERIFY2(outcome.finished && outcome.exitStatus == QProcess::NormalExit, outcome.err.constData());
    QVERIFY2(outcome.exitCode == 0, outcome.err.constData());
    QCOMPARE(outcome.out, "lib path = '" + installation.root.toUtf8() + "/lib/plugins'\n");
    QVERIFY(!QFileInfo::exists(home + "/.Tarnwell"));
    // Hidden entries are listed too, so a log folder or any other dot-entry would fail the check.
    QCOMPARE(QDir(home).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
}

void TestStartup::platformChoice_data()
{
    // Each entry is split at the first "="; the remainder, even an empty one, is the value.
    QTest::addColumn<QStringList>("variables");  // NAME=value; nothing else of the caller's session
    QTest::addColumn<QByteArray>("platforms");
    // The lowercase name without options of the first entry in platforms.
    // "Wayland:option;Offscreen" gives "wayland" while the list stays as given.
    QTest::addColumn<QByteArray>("firstChoice");

    QTest::newRow("no session variables")
        << QStringList() << QByteArray("xcb;offscreen") << QByteArray("xcb");
    QTest::newRow("X11 session") << QStringList { "XDG_SESSION_TYPE=x11", "DISPLAY=:0" }
                                 << QByteArray("xcb;offscreen") << QByteArray("xcb");
    QTest::newRow("Wayland by session type") << QStringList { "XDG_SESSION_TYPE=wayland", "DISPLAY=:0" }
                                             << QByteArray("wayland;xcb;offscreen") << QByteArray("wayland");
    QTest::newRow("Wayland by its socket alone")
        << QStringList { "WAYLAND_DISPLAY=wayland-0" } << QByteArray("wayland;xcb;offscreen")
        << QByteArray("wayland");
    // An empty WAYLAND_DISPLAY counts as absent, so the choice is the same as with no session
    // variables.
    QTest::newRow("empty WAYLAND_DISPLAY")
        << QStringList { "WAYLAND_DISPLAY=" } << QByteArray("xcb;offscreen") << QByteArray("xcb");
    QTest::newRow("QT_QPA_PLATFORM wins over the session")
        << QStringList { "QT_QPA_PLATFORM=xcb", "XDG_SESSION_TYPE=wayland" } << QByteArray("xcb;offscreen")
        << QByteArray("xcb");
    QTest::newRow("QT_QPA_PLATFORM=wayland") << QStringList { "QT_QPA_PLATFORM=wayland" }
                                             << QByteArray("wayland;offscreen") << QByteArray("wayland");
    // When the user already chose offscreen, it is not listed a second time as the fallback.
    QTest::newRow("QT_QPA_PLATFORM=offscreen")
        << QStringList { "QT_QPA_PLATFORM=offscreen" } << QByteArray("offscreen") << QByteArray("offscreen");
    QTest::newRow("QT_QPA_PLATFORM list with its own fallback")
        << QStringList { "QT_QPA_PLATFORM=Wayland:option;Offscreen" }
        << QByteArray("Wayland:option;Offscreen") << QByteArray("wayland");
    // An empty QT_QPA_PLATFORM counts as unset, so the session type decides.
    QTest::newRow("empty QT_QPA_PLATFORM") << QStringList { "QT_QPA_PLATFORM=", "XDG_SESSION_TYPE=wayland" }
                                           << QByteArray("wayland;xcb;offscreen") << QByteArray("wayland");
}

void TestStartup::platformChoice()
{
    QFETCH(QStringList, variables);
    QFETCH(QByteArray, platforms);
    QFETCH(QByteArray, firstChoice);

    // A default QProcessEnvironment is empty, so only the row's variables reach chooseDisplay.
    QProcessEnvironment env;
    for (const QString &variable : variables)
        env.insert(variable.section('=', 0, 0), variable.section('=', 1));
    const DisplayChoice choice = chooseDisplay(env);
    QCOMPARE(choice.platforms, platforms);
    QCOMPARE(choice.firstChoice, firstChoice);
}

void TestStartup::homeFromAccount_data()
{
    // Each row gives a HOME that cannot be used. The launcher must then take the home from the
    // password database.
    QTest::addColumn<QVariant>("home");  // null: unset

    QTest::newRow("HOME unset") << QVariant();
    QTest::newRow("HOME empty") << QVariant("");
    QTest::newRow("HOME relative") << QVariant("home/user");
    // A "~" is not expanded; it counts as not absolute and falls back to the account's home.
    QTest::newRow("HOME a tilde") << QVariant("~");
}

void TestStartup::homeFromAccount()
{
    QFETCH(QVariant, home);
    // Saved so that later tests in this process see the original HOME again.
    const QByteArray saved = qgetenv("HOME");
    if (home.isNull())
        qunsetenv("HOME");
    else
        qputenv("HOME", home.toString().toUtf8());
    qunsetenv("XDG_CURRENT_DESKTOP");

    // userInstallPath and registerPaths both read HOME, so both run while the row's value is in
    // force.
    const QString base = userInstallPath();
    registerPaths();
    // Restored before any check, so a failing comparison cannot leave HOME changed.
    qputenv("HOME", saved);

    const struct passwd *account = getpwuid(getuid());
    QVERIFY(account && account->pw_dir);
    // The account's home is cleaned before comparing. The registered path in the next check is
    // expected cleaned as well.
    const QString accountHome = QDir::cleanPath(QFile::decodeName(account->pw_dir));
    QCOMPARE(base, accountHome);
    QCOMPARE(UIPathManager::getInstance()->getPath("user_tarnwell_app_path"),
        QDir::cleanPath(accountHome + "/.Tarnwell/Tarnwell.app"));
}

void TestStartup::accountHomeInstalls_data()
{
    QTest::addColumn<QVariant>("home");  // null: unset

    QTest::newRow("HOME unset") << QVariant();
    QTest::newRow("HOME empty") << QVariant("");
    // "home" is relative, so taken as it stands it would land below the working folder.
    QTest::newRow("HOME relative") << QVariant("home");
}

// The launcher runs as an unprivileged user whose entry in the password database, seen through a
// mount namespace of its own, names a home folder in the test's folder: neither "/" nor the working
// folder may receive anything.
void TestStartup::accountHomeInstalls()
{
    QFETCH(QVariant, home);
    Installation installation;
    REQUIRE_INSTALLATION(installation);
    // Root is needed to bind-mount over /etc/passwd, and the unshare probe checks that mount
    // namespaces can be made at all.
    if (::geteuid() != 0 || QStandardPaths::findExecutable("setpriv").isEmpty()
        || QProcess::execute("unshare", { "-m", "true" }) != 0)
        QSKIP("needs root, setpriv and unshare to give an unprivileged user a home of its own");
    QTemporaryDir scratch;
    const QString root = QDir::cleanPath(scratch.path());
    QVERIFY(::chmod(QFile::encodeName(root).constData(), 0755) == 0);
    // The name contains a space, so the path must survive quoting on its way through the shell.
    const QString accountHome = root + "/account home";
    const QString work = root + "/work";
    for (const QString &dir : { accountHome, work }) {
        QVERIFY(QDir().mkpath(dir));
        // uid and gid 65534 own both folders, so the unprivileged launcher may write in its home
        // and in the working folder. The later checks are then about choice, not permission.
        QVERIFY(::chown(QFile::encodeName(dir).constData(), 65534, 65534) == 0);
    }
    // A password file with just root and uid 65534, whose home is set to accountHome.
    const QString passwd = root + "/passwd";
    QVERIFY(writeFile(passwd,
        "root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:" + QFile::encodeName(accountHome)
            + ":/bin/sh\n"));

    // Built with an empty HOME, then HOME is removed or set as the row says.
    QProcessEnvironment env = launcherEnvironment(QString());
    if (home.isNull())
        env.remove("HOME");
    else
        env.insert("HOME", home.toString());
    // unshare gives sh a private mount namespace. There "$0" is the passwd file bind-mounted over
    // /etc/passwd, and "$@" is kAsNobody plus the launcher, which exec replaces sh with. The
    // host's /etc/passwd is never touched.
    const Outcome outcome = runLauncher(installation.exe, env, work,
        QStringList { "unshare", "-m", "--propagation", "private", "sh", "-c",
            "mount --bind \"$0\" /etc/passwd && exec \"$@\"", passwd }
            + kAsNobody);

    QVERIFY2(outcome.finished && outcome.exitStatus == QProcess::NormalExit, outcome.err.constData());
    QVERIFY2(outcome.exitCode == 0, outcome.err.constData());
    // The log must lie in the home the account names, proving that the database entry was used.
    const QStringList dump = messagesFrom(accountHome + "/.Tarnwell/log/launcher.log", "src/app/startup.cpp");
    QVERIFY2(
        dump.contains(">>> user_nimbarro_path = " + accountHome + "/.Nimbarro"), outcome.err.constData());
    // Nothing may appear in the working folder, as a relative or empty HOME taken as it stands
    // would cause.
    QCOMPARE(QDir(work).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
    QVERIFY(!QFileInfo::exists("/.Tarnwell"));
}

void TestStartup::missingHomeIsNotCreated_data()
{
    // True runs as uid 65534 with HOME unset, so the home comes from the system's password
    // database.
    QTest::addColumn<bool>("fromAccount");  // HOME unset, the account's home is missing

    QTest::newRow("HOME names a missing folder") << false;
    QTest::newRow("the account's home is missing") << true;
}

void TestStartup::missingHomeIsNotCreated()
{
    QFETCH(bool, fromAccount);
    Installation installation;
    REQUIRE_INSTALLATION(installation);
    QTemporaryDir scratch;
    const QString root = QDir::cleanPath(scratch.path());
    QString home = root + "/home";
    QStringList prefix;
    // HOME names <scratch>/home, which is never created.
    QProcessEnvironment env = launcherEnvironment(home);
    if (fromAccount) {
        // The unprivileged account's home folder as the system has it, normally /nonexistent.
        const struct passwd *account = getpwuid(65534);
        // Skips where the account's home exists, since the test needs one that is missing.
        if (!account || !account->pw_dir || QFileInfo::exists(QFile::decodeName(account->pw_dir))
            || QStandardPaths::findExecutable("setpriv").isEmpty())
            QSKIP("needs setpriv and a user 65534 whose home folder does not exist");
        home = QFile::decodeName(account->pw_dir);
        env.remove("HOME");
        prefix = kAsNobody;
        // Opened to 0777, so the unprivileged user could create the home or a log in the working
        // folder. The empty listing below then shows that it chose not to.
        QVERIFY(::chmod(QFile::encodeName(root).constData(), 0777) == 0);
    }

    // The working folder is the scratch root, the place a relative fallback would write to.
    const Outcome outcome = runLauncher(installation.exe, env, root, prefix);

    QVERIFY2(outcome.finished && outcome.exitStatus == QProcess::NormalExit, outcome.err.constData());
    QVERIFY2(outcome.exitCode == 0, outcome.err.constData());
    QCOMPARE(outcome.out, "lib path = '" + installation.root.toUtf8() + "/lib/plugins'\n");
    QVERIFY(!QFileInfo::exists(home));
    QCOMPARE(QDir(root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
    // No log can be had without the home folder: standard error tells why nothing happened.
    const QList<LogLine> lines = parseLog(outcome.err);
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines.first().level == "WARNING" && lines.first().source == "src/app/startup.cpp"
            && lines.first().message
                == "home folder " + home + " does not exist; nothing is installed or started",
        outcome.err.constData());
}

void TestStartup::anotherUsersHome_data()
{
    // The owner of home is the other side: uid 65534 when the launcher runs as root, root when it
    // runs as 65534.
    QTest::addColumn<bool>("asRoot");    // root with the user's HOME, else the unprivileged user with root's
    QTest::addColumn<bool>("withCopy");  // whether the home already holds a per-user folder with a copy

    QTest::newRow("sudo -E: root in a user's home") << true << false;
    QTest::newRow("sudo -E: root in a user's home with their copy") << true << true;
    QTest::newRow("su without -: a user in root's home with its copy") << false << true;
}

// HOME naming another user's home (su without -, sudo -E, a shared HOME): nothing of theirs is run,
// moved or removed, nothing of the caller's is left there, and standard error says why.
void TestStartup::anotherUsersHome()
{
    QFETCH(bool, asRoot);
    QFETCH(bool, withCopy);
    Installation installation;
    REQUIRE_INSTALLATION(installation);
    if (::geteuid() != 0 || QStandardPaths::findExecutable("setpriv").isEmpty())
        QSKIP("needs root and setpriv to give the home folder to another user");
    QTemporaryDir scratch;
    const QString root = QDir::cleanPath(scratch.path());
    // Opened so that the launcher running as 65534 can reach home and marks.
    QVERIFY(::chmod(QFile::encodeName(root).constData(), 0755) == 0);
    const QString home = root + "/home";
    const QString marks = root + "/marks";
    QVERIFY(QDir().mkpath(home) && QDir().mkpath(marks));
    // Mode 0777, so the start script could leave its mark whichever user ran it. Its absence then
    // proves it was not run.
    QVERIFY(::chmod(QFile::encodeName(marks).constData(), 0777) == 0);
    QVERIFY(writeFile(installation.root + "/INFO", kVersionRecord));
    if (withCopy) {
        const QString app = home + "/.Tarnwell/Tarnwell.app";
        QVERIFY(writeFile(app + "/INFO", kVersionRecord));
        QVERIFY(writeFile(app + "/bin/ostrel-ui", "#!/bin/sh\nexit 0\n", 0755));
        QVERIFY(writeFile(app + "/package/start-stop",
            QStringLiteral("#!/bin/sh\nid -u > '%1/started'\n").arg(marks).toUtf8(), 0755));
        // A file in the other user's .Nimbarro that must be neither moved nor removed.
        QVERIFY(writeFile(home + "/.Nimbarro/app/old", "old"));
    }
    const uid_t owner = asRoot ? 65534 : 0;
    // chown -R gives the whole tree, the copy included, to the other user.
    QCOMPARE(QProcess::execute("chown", { "-R", QString::number(owner), home }), 0);
    // Manifest taken after the chown, so that any change the launcher makes shows up as a
    // difference.
    const QMap<QString, QString> before = treeManifest(home);

    const Outcome outcome
        = runLauncher(installation.exe, launcherEnvironment(home), root, asRoot ? QStringList() : kAsNobody);

    QVERIFY2(outcome.finished && outcome.exitStatus == QProcess::NormalExit, outcome.err.constData());
    QVERIFY2(outcome.exitCode == 0, outcome.err.constData());
    QCOMPARE(outcome.out, "lib path = '" + installation.root.toUtf8() + "/lib/plugins'\n");
    const QMap<QString, QString> after = treeManifest(home);
    QVERIFY2(after == before, qPrintable(describeDifference(before, after)));
    QVERIFY(!QFileInfo::exists(marks + "/started"));
    // Qt's own lines are filtered out; exactly one log line, the warning, may remain.
    const QList<LogLine> lines = logLines(outcome.err);
    QCOMPARE(lines.size(), 1);
    // The warning names the first folder found to belong to someone else. With a copy that is
    // home/.Tarnwell, without one home itself, for example "'<home>' belongs to another user (uid
    // 65534)…".
    const QString folder = withCopy ? home + "/.Tarnwell" : home;
    QVERIFY2(lines.first().level == "WARNING" && lines.first().source == "src/app/startup.cpp"
            && lines.first().message
                == QStringLiteral("'%1' belongs to another user (uid %2): nothing is installed, started or "
                                  "written there")
                    .arg(folder)
                    .arg(owner),
        outcome.err.constData());
}

// A home folder whose name is not UTF-8 (made in a Latin-1 locale): every path reaches the system
// with the bytes that HOME holds, so the copy is installed and started there.
void TestStartup::homeNameNotUtf8()
{
    Installation installation;
    REQUIRE_INSTALLATION(installation);
    QTemporaryDir scratch;
    // The byte \xe9 alone is not valid UTF-8, so the folder name cannot pass through QString
    // unchanged.
    const QByteArray home = QFile::encodeName(QDir::cleanPath(scratch.path())) + "/caf\xe9";
    // Made with the raw bytes through mkdir, since Qt's file classes take the name as text.
    QCOMPARE(::mkdir(home.constData(), 0755), 0);
    // The launcher installs the user's copy from here, as the later read of Tarnwell.app/INFO
    // shows.
    const std::string package = installation.root.toStdString() + "/package/nimbarro";
    QVERIFY(writeFile(installation.root + "/INFO", kVersionRecord));
    QVERIFY(writeFile(package + "/INFO", kVersionRecord));
    QVERIFY(writeFile(package + "/bin/ostrel-ui", "#!/bin/sh\nexit 0\n", 0755));
    // The script writes its mark through the shell's own HOME, that is, through the raw bytes.
    QVERIFY(writeFile(package + "/package/start-stop", "#!/bin/sh\n: > \"$HOME/.Tarnwell/started\"\n", 0755));

    // QProcess takes the environment as text; the shell puts the byte into HOME.
    QProcessEnvironment env = launcherEnvironment(QString());
    // Removed, so the only HOME the launcher sees is the one the shell sets.
    env.remove("HOME");
    // $0 is the scratch folder and $1 the launcher. printf turns the octal escape \351 into the
    // same byte as \xe9, so HOME holds the exact bytes of the folder made above.
    const Outcome outcome = runLauncher(installation.exe, env, QString(),
        { "sh", "-c", "HOME=\"$0/$(printf 'caf\\351')\" exec \"$1\"", QDir::cleanPath(scratch.path()) });

    QVERIFY2(outcome.finished && outcome.exitStatus == QProcess::NormalExit, outcome.err.constData());
    QVERIFY2(outcome.exitCode == 0, outcome.err.constData());
    // Qt's output on standard error is allowed; a log line there would mean a path could not be
    // used.
    QVERIFY2(logLines(outcome.err).isEmpty(), outcome.err.constData());
    const std::string tarnwell = home.toStdString() + "/.Tarnwell";
    // The copy landed under the non-UTF-8 home and is byte for byte the packaged INFO.
    QCOMPARE(readAll(tarnwell + "/Tarnwell.app/INFO"), QByteArray(kVersionRecord));
    // An empty mark shows that the start script ran and wrote it.
    QCOMPARE(readAll(tarnwell + "/started", kUnreadable), QByteArray());
    QVERIFY(readAll(tarnwell + "/log/launcher.log")
            .contains(">>> user_nimbarro_path = " + home + "/.Nimbarro\n"));
    // The first run did install, so it must not have logged "no need to upgrade".
    QVERIFY(
        !logMessages(parseLog(readAll(tarnwell + "/log/launcher.log"))).contains("DEBUG no need to upgrade"));

    // The copy's version record is read where it lies, so the next run has nothing to do.
    const Outcome again = runLauncher(installation.exe, env, QString(),
        { "sh", "-c", "HOME=\"$0/$(printf 'caf\\351')\" exec \"$1\"", QDir::cleanPath(scratch.path()) });
    // The second run reads the installed version record through the same bytes and finds nothing
    // to do.
    QVERIFY2(again.finished && again.exitCode == 0, again.err.constData());
    QVERIFY(
        logMessages(parseLog(readAll(tarnwell + "/log/launcher.log"))).contains("DEBUG no need to upgrade"));
    // QTemporaryDir cannot name what lies below a folder whose name is not UTF-8.
    QCOMPARE(QProcess::execute("rm", { "-rf", "--", QDir::cleanPath(scratch.path()) }), 0);
}

void TestStartup::informationOptions_data()
{
    QTest::addColumn<QStringList>("args");
    // "run" rows must start normally, not answer and leave.
    QTest::addColumn<QString>("answer");  // "help", "help-all", "version", or "run" for a normal run

    QTest::newRow("--help") << QStringList { "--help" } << "help";
    QTest::newRow("-h") << QStringList { "-h" } << "help";
    QTest::newRow("-help") << QStringList { "-help" } << "help";
    QTest::newRow("--help-all") << QStringList { "--help-all" } << "help-all";
    QTest::newRow("--version") << QStringList { "--version" } << "version";
    QTest::newRow("-v") << QStringList { "-v" } << "version";
    QTest::newRow("--version among other arguments")
        << QStringList { "-reverse", "x", "--version" } << "version";
    // When both are given, --version wins, whatever their order.
    QTest::newRow("--version and --help") << QStringList { "--help", "--version" } << "version";
    // Qt's own single-dash options hold the letters h and v; they are not taken for them.
    QTest::newRow("-reverse runs") << QStringList { "-reverse" } << "run";
    QTest::newRow("-stylesheet=x runs") << QStringList { "-stylesheet=x" } << "run";
    QTest::newRow("unknown option runs") << QStringList { "--unknown" } << "run";
    // After "--" nothing is an option, so "--help" there is an ordinary argument.
    QTest::newRow("--help after -- runs") << QStringList { "--", "--help" } << "run";
}

void TestStartup::informationOptions()
{
    QFETCH(QStringList, args);
    QFETCH(QString, answer);
    Installation installation;
    REQUIRE_INSTALLATION(installation);
    QTemporaryDir scratch;
    const QString home = QDir::cleanPath(scratch.path()) + "/home";
    QVERIFY(QDir().mkpath(home));

    // No display of any kind: the answers need none.
    QProcessEnvironment env = launcherEnvironment(home);
    // All display variables are removed, so an answer that tried to open a display would fail.
    for (const char *name : { "QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE" })
        env.remove(name);
    // Only the rows that run normally get a platform; the information rows must manage without.
    if (answer == "run")
        env.insert("QT_QPA_PLATFORM", "offscreen");
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(installation.exe, args);
    const Outcome outcome = runToEnd(process);

    QVERIFY2(outcome.finished && outcome.exitStatus == QProcess::NormalExit, outcome.err.constData());
    QVERIFY2(outcome.exitCode == 0, outcome.err.constData());
    // Listed before the branch, since a normal run creates entries and an answer must create none.
    const QStringList homeEntries
        = QDir(home).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    if (answer == "run") {
        QCOMPARE(outcome.out, "lib path = '" + installation.root.toUtf8() + "/lib/plugins'\n");
        QVERIFY(QFileInfo::exists(home + "/.Tarnwell/log/launcher.log"));
        return;
    }
    // An answer writes nothing in the home folder and nothing on standard error.
    QCOMPARE(homeEntries, QStringList());
    QVERIFY2(outcome.err.isEmpty(), outcome.err.constData());
    if (answer == "version") {
        // TARNWELL_VERSION is pasted as a string literal, so the line must match the build's own
        // version exactly.
        QCOMPARE(outcome.out, QByteArray("tarnwell-launcher " TARNWELL_VERSION "\n"));
        return;
    }
    // The usage line names the launcher as it was started, the full installed path here.
    QVERIFY2(outcome.out.startsWith("Usage: " + QFile::encodeName(installation.exe) + " [options]\n"),
        outcome.out.constData());
    QVERIFY2(outcome.out.contains("\n  -h, --help ") && outcome.out.contains("\n  -v, --version "),
        outcome.out.constData());
    // Qt's own options, as far as a program without a display can know them.
    QCOMPARE(outcome.out.contains("--qmljsdebugger"), answer == "help-all");
}

// A -platform on the command line wins over the session's choice, so the run with a window aborts on
// one that is not there; the run without a window must then win over it in turn.
void TestStartup::failedPlatformRunsAgainWithout()
{
    Installation installation;
    REQUIRE_INSTALLATION(installation);
    QTemporaryDir scratch;
    const QString home = QDir::cleanPath(scratch.path()) + "/home";
    QVERIFY(QDir().mkpath(home));
    QProcessEnvironment env = launcherEnvironment(home);
    // Without display variables only the installed offscreen plug-in can load. eglfs is not
    // installed, so the run with a window aborts.
    for (const char *name : { "QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE" })
        env.remove(name);

    QProcess process;
    process.setProcessEnvironment(env);
    // -platform on the command line overrides the session's choice, which is what makes the first
    // attempt fail.
    process.start(installation.exe, { "-platform", "eglfs" });
    const Outcome outcome = runToEnd(process);

    QVERIFY2(outcome.finished && outcome.exitStatus == QProcess::NormalExit, outcome.err.constData());
    QVERIFY2(outcome.exitCode == 0, outcome.err.constData());
    // The launcher still exits normally and prints its plug-in line, because the run without a
    // window took over.
    QCOMPARE(outcome.out, "lib path = '" + installation.root.toUtf8() + "/lib/plugins'\n");
    const QString logFile = home + "/.Tarnwell/log/launcher.log";
    // Qt's message is one line in the log, whatever line breaks it had.
    const QStringList fromMain = messagesFrom(logFile, "src/app/main.cpp");
    // Exactly one message from main: the abort and Qt's last message, with any line breaks folded
    // into one log line.
    QCOMPARE(fromMain.size(), 1);
    QVERIFY2(fromMain.first().startsWith("the run with a window was ended by SIGABRT (Qt's last message: ")
            && fromMain.first().endsWith(
                " Available platform plugins are: offscreen.'): running without a window"),
        qPrintable(fromMain.first()));
    // The windowless run went through to "done" after the windowed one was ended by SIGABRT.
    const QStringList run = messagesFrom(logFile, "src/app/launcher.cpp");
    QVERIFY2(run.contains("running") && run.last() == "done", qPrintable(run.join(" | ")));
}

// Runs the tests under a QCoreApplication, so applicationDirPath works for registeredPaths without
// a GUI in this process.
QTEST_GUILESS_MAIN(TestStartup)
#include "tst_startup.moc"
