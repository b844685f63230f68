#include "service-fixture.h"
#include "service/linux/linux-service.h"
#include "support/key-value-file.h"

#include "common/unprivileged-copies.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QtTest>

#include <atomic>
#include <csignal>
#include <functional>
#include <memory>
#include <thread>

#include <cstdarg>

#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Set: process descriptors are refused, as by kernels before 5.3.
std::atomic<bool> noPidfd { false };

}  // namespace

extern "C" long syscall(long number, ...)
{
    static auto real = reinterpret_cast<long (*)(long, ...)>(dlsym(RTLD_NEXT, "syscall"));
    va_list list;
    va_start(list, number);
    long args[6];
    for (long &arg : args)
        arg = va_arg(list, long);
    va_end(list);
    if (number == SYS_pidfd_open && noPidfd) {
        errno = ENOSYS;
        return -1;
    }
    return real(number, args[0], args[1], args[2], args[3], args[4], args[5]);
}

namespace {

const QString kUiProgram = QStringLiteral(SERVICE_TEST_UI);
const QString kHelper = QStringLiteral(SERVICE_HELPER);

QString pidFile(const TestHome &home)
{
    return home.Tarnwell() + "/ui.pid";
}

// The stand-in client UI (program), started through prefix (a program and its arguments) when given;
// ready once it has written its own pid file.
void startUI(const TestHome &home, bool ignoreTerm, std::unique_ptr<QProcess> &ui,
    const QStringList &prefix = {}, const QString &program = kUiProgram)
{
    QDir().mkpath(home.Tarnwell());
    ui = std::make_unique<QProcess>();
    QProcessEnvironment env = home.HelperEnvironment();
    if (ignoreTerm)
        env.insert("TARNWELL_UI_IGNORE_TERM", "1");
    ui->setProcessEnvironment(env);
    ui->setProcessChannelMode(QProcess::ForwardedChannels);
    if (prefix.isEmpty())
        ui->start(program, QStringList());
    else
        ui->start(prefix.first(), prefix.mid(1) << program);
    QVERIFY(ui->waitForStarted());
    const QByteArray expected = "pid=" + QByteArray::number(ui->processId()) + "\n";
    QTRY_COMPARE_WITH_TIMEOUT(readAll(pidFile(home)), expected, 10000);
}

// Runs work on another thread while this one keeps its event loop going, so that QProcess reaps
// the children that work ends.
void runOffThread(const std::function<void()> &work)
{
    std::atomic<bool> done { false };
    std::thread thread([&] {
        work();
        done = true;
    });
    QDeadlineTimer deadline(30000);
    while (!done && !deadline.hasExpired())
        QTest::qWait(10);
    thread.join();
    QVERIFY(done);
}

void stop(QProcess *process)
{
    if (process && process->state() != QProcess::NotRunning) {
        process->kill();
        process->waitForFinished();
    }
}

// Stops what a test started, also when it returns early.
struct StopGuard {
    QList<QProcess *> processes;
    ~StopGuard()
    {
        for (QProcess *process : processes)
            stop(process);
    }
};

// %1 to %4 filled by name, whichever of them the text holds.
QString fill(QString text, const QStringList &values)
{
    for (int i = values.size(); i >= 1; --i)
        text.replace("%" + QString::number(i), values.at(i - 1));
    return text;
}

}  // namespace

class TestServiceClient : public QObject
{
    Q_OBJECT

private slots:
    // Modes of copied files are compared, and the caller's umask would change them.
    void initTestCase() { umask(022); }
    void terminate_data();
    void terminate();
    void endedButNotCollected();
    void leavesProcessAlone_data();
    void leavesProcessAlone();
    void hiddenProcess();
    void processGroupPids_data();
    void processGroupPids();
    void clientUIOfAnotherUser();
    void upgradeStopsClientFirst_data();
    void upgradeStopsClientFirst();
    void startClient_data();
    void startClient();
};

void TestServiceClient::terminate_data()
{
    QTest::addColumn<bool>("ignoreTerm");
    QTest::addColumn<int>("endingSignal");
    QTest::addColumn<QString>("form");  // how the client UI runs
    QTest::addColumn<bool>("pidfd");    // whether the kernel offers process descriptors
    QTest::newRow("ends on SIGTERM") << false << int(SIGTERM) << "program" << true;
    QTest::newRow("ends on SIGTERM, no process descriptors") << false << int(SIGTERM) << "program" << false;
    // Take the full five checks, about five seconds.
    QTest::newRow("ignores SIGTERM, killed") << true << int(SIGKILL) << "program" << true;
    QTest::newRow("ignores SIGTERM, killed, no process descriptors")
        << true << int(SIGKILL) << "program" << false;
    // Its executable link names the shell, only its command name the client UI.
    QTest::newRow("client UI written as a script") << false << int(SIGTERM) << "script" << true;
    // Its executable link ends in " (deleted)", as after an upgrade that replaced the file.
    QTest::newRow("executable removed while it runs") << false << int(SIGTERM) << "removed" << true;
}

void TestServiceClient::terminate()
{
    QFETCH(bool, ignoreTerm);
    QFETCH(int, endingSignal);
    QFETCH(QString, form);
    QFETCH(bool, pidfd);

    TestHome home;
    QString program = kUiProgram;
    if (form == "script") {
        program = home.dir.path() + "/script/ostrel-ui";
        QVERIFY(writeFile(program,
            "#!/bin/sh\necho \"pid=$$\" > \"$HOME/.Tarnwell/ui.pid.new\"\n"
            "mv \"$HOME/.Tarnwell/ui.pid.new\" \"$HOME/.Tarnwell/ui.pid\"\n"
            "while :; do sleep 1; done\n",
            0755));
    } else if (form == "removed") {
        program = home.dir.path() + "/copy/ostrel-ui";
        QVERIFY(QDir().mkpath(home.dir.path() + "/copy"));
        QVERIFY(QFile::copy(kUiProgram, program));
    }
    std::unique_ptr<QProcess> ui;
    startUI(home, ignoreTerm, ui, {}, program);
    StopGuard guard { { ui.get() } };
    if (QTest::currentTestFailed())
        return;
    if (form == "removed")
        QVERIFY(QFile::remove(program));

    // The installation and the start script follow at once, so the client UI must have ended when
    // the call returns, not merely have been signalled.
    const QString stat = QStringLiteral("/proc/%1/stat").arg(ui->processId());
    LinuxService service;
    QByteArray afterwards;
    noPidfd = !pidfd;
    runOffThread([&] {
        service.TerminateClientUI();
        afterwards = readAll(stat);
    });
    noPidfd = false;
    QVERIFY2(afterwards.isEmpty() || afterwards.contains(") Z ") || afterwards.contains(") X "),
        afterwards.constData());
    QTRY_COMPARE(ui->state(), QProcess::NotRunning);
    QCOMPARE(ui->exitStatus(), QProcess::CrashExit);
    QCOMPARE(ui->exitCode(), endingSignal);
    QCOMPARE(home.Messages("NOTE"), QStringList());
    QCOMPARE(home.Messages("ERROR"), QStringList());
}

// A client UI whose parent never collects it stays a zombie after SIGTERM; the wait must see that it
// has ended instead of pausing five times and sending SIGKILL into the void.
void TestServiceClient::endedButNotCollected()
{
    TestHome home;
    QDir().mkpath(home.Tarnwell());
    // The shell starts the client UI, then becomes a sleep that never waits for its children.
    QProcess parent;
    parent.setProcessEnvironment(home.HelperEnvironment());
    parent.start("sh", { "-c", "\"$0\" & exec sleep 60", kUiProgram });
    QVERIFY(parent.waitForStarted());
    StopGuard guard { { &parent } };
    QTRY_VERIFY_WITH_TIMEOUT(readAll(pidFile(home)).startsWith("pid="), 10000);
    KeyValueFile pids;
    QCOMPARE(pids.Load(pidFile(home).toStdString()), 0);
    const QString uiPid = QString::fromStdString(pids["pid"]);

    LinuxService service;
    service.TerminateClientUI();
    QVERIFY(readAll("/proc/" + uiPid + "/stat").contains(") Z "));
}

void TestServiceClient::leavesProcessAlone_data()
{
    // %1: the client UI's pid, %2: the pid of an unrelated program; a null content: no pid file.
    QTest::addColumn<QString>("content");
    QTest::addColumn<QString>("expected");  // The one line at NOTE or DEBUG; %3 is the pid file.

    QTest::newRow("no pid file") << QString() << "DEBUG pid file '%3' does not exist, no need to terminate";
    QTest::newRow("no pid key") << "name=ostrel-ui\n" << QString();
    QTest::newRow("trailing garbage") << "pid=%1x\n"
                                      << "NOTE invalid pid '%1x' in '%3', not signalling";
    QTest::newRow("leading sign") << "pid=+%1\n"
                                  << "NOTE invalid pid '+%1' in '%3', not signalling";
    QTest::newRow("beyond the pid range") << "pid=4294967296%1\n"
                                          << "NOTE invalid pid '4294967296%1' in '%3', not signalling";
    QTest::newRow("stale pid of another program")
        << "pid=%2\n"
        << "NOTE pid %2 in '%3' belongs to '%4', not to the client UI, not signalling";
}

void TestServiceClient::leavesProcessAlone()
{
    QFETCH(QString, content);
    QFETCH(QString, expected);

    TestHome home;
    std::unique_ptr<QProcess> ui;
    startUI(home, false, ui);
    if (QTest::currentTestFailed())
        return;
    QProcess other;
    StopGuard guard { { ui.get(), &other } };
    other.start("sleep", { "60" });
    QVERIFY(other.waitForStarted());

    const QString uiPid = QString::number(ui->processId());
    const QString otherPid = QString::number(other.processId());
    QFile::remove(pidFile(home));
    if (!content.isNull())
        QVERIFY(writeFile(pidFile(home), fill(content, { uiPid, otherPid }).toUtf8()));

    LinuxService service;
    runOffThread([&] { service.TerminateClientUI(); });

    QStringList lines = home.Messages("NOTE") + home.Messages("DEBUG") + home.Messages("ERROR");
    QStringList wanted;
    if (!expected.isEmpty()) {
        const QString otherExe = QFileInfo("/proc/" + otherPid + "/exe").symLinkTarget();
        wanted << fill(expected, { uiPid, otherPid, pidFile(home), otherExe });
    }
    QCOMPARE(lines, wanted);
    QCOMPARE(ui->state(), QProcess::Running);
    QCOMPARE(other.state(), QProcess::Running);
}

// Where /proc shows nothing of the process (hidden from the service, or not mounted), what runs
// under the pid cannot be checked: it is left alone, and the log says why.
void TestServiceClient::hiddenProcess()
{
    if (geteuid() != 0)
        QSKIP("needs root to mount over /proc in a mount namespace of its own");
    if (QProcess::execute("unshare", { "-m", "true" }) != 0)
        QSKIP("no mount namespaces here (a container without CAP_SYS_ADMIN)");

    TestHome home;
    std::unique_ptr<QProcess> ui;
    startUI(home, false, ui);
    StopGuard guard { { ui.get() } };
    if (QTest::currentTestFailed())
        return;
    const QString uiPid = QString::number(ui->processId());

    QProcess service;
    service.setProcessEnvironment(home.HelperEnvironment());
    service.setProcessChannelMode(QProcess::ForwardedChannels);
    service.start("unshare",
        { "-m", "--propagation", "private", "sh", "-c",
            "mount -t tmpfs -o size=4k tmpfs \"/proc/$0\" && exec \"$1\" terminate", uiPid, kHelper });
    QVERIFY(service.waitForFinished(30000));
    QCOMPARE(service.exitCode(), 0);
    QCOMPARE(home.Messages("NOTE"),
        QStringList { "NOTE cannot tell which program pid " + uiPid + " in '" + pidFile(home)
            + "' is, not signalling" });
    QCOMPARE(ui->state(), QProcess::Running);
}

void TestServiceClient::processGroupPids_data()
{
    QTest::addColumn<QString>("pid");
    QTest::newRow("zero") << "0";
    QTest::newRow("minus one") << "-1";
    QTest::newRow("text") << "abc";
}

// kill() with 0 or -1 addresses a process group or every process of the user. A regression here
// must not reach the test runner, so the service runs as an unprivileged user in a session of its
// own, next to a client UI of that user that the misdirected signal would hit.
void TestServiceClient::processGroupPids()
{
    QFETCH(QString, pid);
    if (geteuid() != 0)
        QSKIP("needs root to run the service as another user");

    TestHome home;
    QVERIFY(home.HandToNobody());

    const UnprivilegedCopies &copies = UnprivilegedCopies::Get();
    std::unique_ptr<QProcess> ui;
    startUI(home, false, ui, kAsNobody, copies.Program(kUiProgram));
    StopGuard guard { { ui.get() } };
    if (QTest::currentTestFailed())
        return;
    QVERIFY(writeFile(pidFile(home), "pid=" + pid.toUtf8() + "\n"));

    QProcess service;
    service.setProcessEnvironment(copies.Environment(home.HelperEnvironment()));
    service.setProcessChannelMode(QProcess::ForwardedChannels);
    service.start("setsid",
        QStringList { "--wait" } + kAsNobody + QStringList { copies.Program(kHelper), "terminate" });
    QVERIFY(service.waitForFinished(30000));
    QCOMPARE(service.exitStatus(), QProcess::NormalExit);
    QCOMPARE(service.exitCode(), 0);
    QCOMPARE(home.Messages("NOTE"),
        QStringList { "NOTE invalid pid '" + pid + "' in '" + pidFile(home) + "', not signalling" });
    QCOMPARE(ui->state(), QProcess::Running);
}

// The pid file names a client UI, but one that another user runs (the number went to it on a shared
// machine): it is neither signalled nor waited for, not even by a launcher running as root.
void TestServiceClient::clientUIOfAnotherUser()
{
    if (geteuid() != 0)
        QSKIP("needs root to run a client UI as another user");

    TestHome home;
    QVERIFY(home.HandToNobody());
    const UnprivilegedCopies &copies = UnprivilegedCopies::Get();
    std::unique_ptr<QProcess> ui;
    startUI(home, true, ui, kAsNobody, copies.Program(kUiProgram));
    StopGuard guard { { ui.get() } };
    if (QTest::currentTestFailed())
        return;

    LinuxService service;
    service.TerminateClientUI();
    QCOMPARE(home.Messages("NOTE"),
        QStringList { "NOTE pid " + QString::number(ui->processId()) + " in '" + pidFile(home)
            + "' belongs to another user (uid 65534), not signalling" });
    QCOMPARE(home.Messages("ERROR"), QStringList());
    QCOMPARE(ui->state(), QProcess::Running);
}

void TestServiceClient::upgradeStopsClientFirst_data()
{
    QTest::addColumn<bool>("installed");
    QTest::newRow("client installed: UI stopped") << true;
    QTest::newRow("UI executable missing: nothing stopped") << false;
}

void TestServiceClient::upgradeStopsClientFirst()
{
    QFETCH(bool, installed);

    TestHome home;
    MakePackage(home.Package(), "121", "new");
    MakePackage(home.App(), "120", "old");
    if (!installed)
        QVERIFY(QFile::remove(home.App() + "/bin/ostrel-ui"));
    std::unique_ptr<QProcess> ui;
    startUI(home, false, ui);
    StopGuard guard { { ui.get() } };
    if (QTest::currentTestFailed())
        return;

    LinuxService service;
    int rc = -1;
    runOffThread([&] { rc = service.UpgradePackage(); });
    QCOMPARE(rc, 0);
    QCOMPARE(treeSnapshot(home.App()), treeSnapshot(home.Package()));
    QCOMPARE(home.Messages("DEBUG", "local appdata exist").size(), installed ? 1 : 0);
    if (installed) {
        QTRY_COMPARE(ui->state(), QProcess::NotRunning);
        QCOMPARE(ui->exitCode(), int(SIGTERM));
    } else {
        QCOMPARE(ui->state(), QProcess::Running);
    }
}

void TestServiceClient::startClient_data()
{
    QTest::addColumn<QString>("homeName");
    QTest::addColumn<QString>("copy");  // what the application folder holds
    QTest::addColumn<bool>("started");  // whether the start script ran
    QTest::addColumn<QString>("line");  // the one WARNING or ERROR; %1: the application folder
    QTest::newRow("plain home folder") << "home"
                                       << "complete" << true << QString();
    QTest::newRow("blank in the home folder") << "my home"
                                              << "complete" << true << QString();
    QTest::newRow("blanks and quotes") << "a \"b\" c"
                                       << "complete" << true << QString();
    QTest::newRow("no installed copy")
        << "home"
        << "none" << false
        << "ERROR '%1' has no version record (the copy is missing or incomplete): the client is not started";
    // A copy cut short (disk full, a failed rollback) may hold a start script cut short mid-line.
    QTest::newRow("copy without its version record")
        << "home"
        << "no INFO" << false
        << "ERROR '%1' has no version record (the copy is missing or incomplete): the client is not started";
    QTest::newRow("script exits with a status")
        << "home"
        << "exits 3" << true << "WARNING start script '%1/package/start-stop' exited with status 3";
    QTest::newRow("script dies of a signal")
        << "home"
        << "killed" << true << "WARNING start script '%1/package/start-stop' was ended by signal 9 (Killed)";
    QTest::newRow("copy of another user")
        << "home"
        << "foreign copy" << false
        << "WARNING '%1' belongs to another user (uid 65534): nothing in it is run, moved or removed";
    QTest::newRow("start script of another user")
        << "home"
        << "foreign script" << false
        << "WARNING '%1/package/start-stop' belongs to another user (uid 65534): the client is not started";
}

void TestServiceClient::startClient()
{
    QFETCH(QString, homeName);
    QFETCH(QString, copy);
    QFETCH(bool, started);
    QFETCH(QString, line);
    if (copy.startsWith("foreign") && geteuid() != 0)
        QSKIP("needs root to give a file to another user");

    TestHome home(homeName);
    QDir().mkpath(home.Tarnwell());
    const QString script = home.App() + "/package/start-stop";
    if (copy != "none")
        MakePackage(home.App(), "120");
    if (copy == "no INFO")
        QVERIFY(QFile::remove(home.App() + "/INFO"));
    if (copy == "exits 3" || copy == "killed") {
        QVERIFY(
            writeFile(script, readAll(script) + (copy == "killed" ? "kill -KILL $$\n" : "exit 3\n"), 0755));
    }
    if (copy.startsWith("foreign"))
        QCOMPARE(::chown(QFile::encodeName(copy == "foreign copy" ? home.App() : script).constData(), 65534,
                     65534),
            0);

    LinuxService service;
    service.StartClient();
    QCOMPARE(readAll(home.Tarnwell() + "/started"), started ? QByteArray("start") : QByteArray());
    const QStringList lines = home.Messages("WARNING") + home.Messages("ERROR");
    QCOMPARE(lines, line.isEmpty() ? QStringList() : QStringList { line.arg(home.App()) });
}

QTEST_GUILESS_MAIN(TestServiceClient)
#include "tst_service_client.moc"
