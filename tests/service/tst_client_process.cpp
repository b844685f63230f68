#include "service/linux/client-process.h"

#include "common/files.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A child of the test that waits for signals. Nothing collects it while a stop runs, so once ended
// it stays a zombie, as a client UI does whose parent does not reap it.
class Child
{
public:
    explicit Child(bool ignoreTerm)
    {
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            // The test framework's own handler, inherited, would report a crash instead of ending.
            signal(SIGTERM, ignoreTerm ? SIG_IGN : SIG_DFL);
            const char byte = 'r';
            (void)!write(ready[1], &byte, 1);
            for (;;)
                pause();
        }
        close(ready[1]);
        // Signalled before it is ready, it would end on SIGTERM even where it should ignore it.
        char byte;
        (void)TEMP_FAILURE_RETRY(read(ready[0], &byte, 1));
        close(ready[0]);
    }
    ~Child()
    {
        if (pid > 0 && !collected) {
            kill(pid, SIGKILL);
            (void)EndingSignal();
        }
    }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    // Collects the child: the signal that ended it, or -1.
    int EndingSignal()
    {
        int status = 0;
        const pid_t done = TEMP_FAILURE_RETRY(waitpid(pid, &status, 0));
        collected = true;
        return done == pid && WIFSIGNALED(status) ? WTERMSIG(status) : -1;
    }

    bool IsZombie() const
    {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        return stat.open(QIODevice::ReadOnly) && stat.readAll().contains(") Z ");
    }

    pid_t pid = -1;

private:
    bool collected = false;
};

}  // namespace

class TestClientProcess : public QObject
{
    Q_OBJECT

private slots:
    void parsePid_data();
    void parsePid();
    void identify_data();
    void identify();
    void stop_data();
    void stop();
    void alreadyGone();
    void runScript_data();
    void runScript();
};

void TestClientProcess::parsePid_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<int>("pid");
    QTest::newRow("plain") << QByteArray("4321") << true << 4321;
    QTest::newRow("leading zeros") << QByteArray("0042") << true << 42;
    QTest::newRow("largest pid") << QByteArray("2147483647") << true << 2147483647;
    QTest::newRow("beyond the pid range") << QByteArray("2147483648") << false << 0;
    QTest::newRow("eleven digits") << QByteArray("00000000042") << false << 0;
    // 0 and negative numbers address process groups.
    QTest::newRow("zero") << QByteArray("0") << false << 0;
    QTest::newRow("negative") << QByteArray("-1") << false << 0;
    QTest::newRow("leading sign") << QByteArray("+42") << false << 0;
    QTest::newRow("trailing garbage") << QByteArray("42x") << false << 0;
    QTest::newRow("blank before") << QByteArray(" 42") << false << 0;
    QTest::newRow("empty") << QByteArray() << false << 0;
}

void TestClientProcess::parsePid()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, valid);
    QFETCH(int, pid);
    const std::optional<pid_t> parsed = ::parsePid(text.toStdString());
    QCOMPARE(parsed.has_value(), valid);
    QCOMPARE(static_cast<int>(parsed.value_or(0)), pid);
}

void TestClientProcess::identify_data()
{
    QTest::addColumn<QString>("program");  // "script": a shell script named ostrel-ui
    QTest::addColumn<QString>("clientName");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("seenEnding");
    QTest::newRow("by its executable") << "sleep"
                                       << "sleep" << int(ProcessKind::ClientUI) << "sleep";
    QTest::newRow("another program") << "sleep"
                                     << "ostrel-ui" << int(ProcessKind::Other) << "sleep";
    // Its executable link names the shell, only its command name the client UI.
    QTest::newRow("script by its command name") << "script"
                                                << "ostrel-ui" << int(ProcessKind::ClientUI) << QString();
    QTest::newRow("ended and collected") << "true"
                                         << "true" << int(ProcessKind::Gone) << QString();
}

void TestClientProcess::identify()
{
    QFETCH(QString, program);
    QFETCH(QString, clientName);
    QFETCH(int, kind);
    QFETCH(QString, seenEnding);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QProcess process;
    if (program == "script") {
        program = dir.filePath("ostrel-ui");
        QFile script(program);
        QVERIFY(script.open(QIODevice::WriteOnly));
        script.write("#!/bin/sh\nwhile :; do sleep 1; done\n");
        script.close();
        QVERIFY(script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        process.start(program, QStringList());
    } else {
        process.start(program, program == "sleep" ? QStringList { "60" } : QStringList());
    }
    QVERIFY(process.waitForStarted());
    const pid_t pid = static_cast<pid_t>(process.processId());
    if (kind == int(ProcessKind::Gone))
        QVERIFY(process.waitForFinished());

    const ProcessIdentity found = identifyProcess(pid, clientName.toStdString());
    process.kill();
    process.waitForFinished();
    QCOMPARE(int(found.kind), kind);
    QVERIFY2(QString::fromStdString(found.seen).endsWith(seenEnding), found.seen.c_str());
}

void TestClientProcess::stop_data()
{
    QTest::addColumn<bool>("ignoreTerm");
    QTest::addColumn<bool>("pidfd");  // whether the handle uses a process descriptor
    QTest::addColumn<int>("endingSignal");
    QTest::newRow("ends on SIGTERM") << false << true << int(SIGTERM);
    QTest::newRow("ends on SIGTERM, no process descriptor") << false << false << int(SIGTERM);
    // Take the full five checks, about five seconds.
    QTest::newRow("ignores SIGTERM, killed") << true << true << int(SIGKILL);
    QTest::newRow("ignores SIGTERM, killed, no process descriptor") << true << false << int(SIGKILL);
}

void TestClientProcess::stop()
{
    QFETCH(bool, ignoreTerm);
    QFETCH(bool, pidfd);
    QFETCH(int, endingSignal);

    Child child(ignoreTerm);
    QVERIFY(child.pid > 0);
    ProcessHandle process(
        child.pid, pidfd ? ProcessHandle::Descriptor::WhereAvailable : ProcessHandle::Descriptor::None);
    if (pidfd && !process.hasDescriptor())
        QSKIP("this kernel offers no process descriptors");
    QVERIFY(!process.gone());

    const StopReport report = stopProcess(process, kClientUIStop);
    // The pauses are those of the kind the handle allows; five of them before SIGKILL.
    QCOMPARE(pidfd ? report.sleptPauses : report.polledPauses, 0);
    const int pauses = report.sleptPauses + report.polledPauses;
    if (ignoreTerm)
        QCOMPARE(pauses, 5);
    else
        // Ended but not collected: the wait must see that instead of pausing five times and sending
        // SIGKILL into the void. A slow machine may need more than one pause.
        QVERIFY2(pauses < 5, qPrintable(QString("%1 pauses").arg(pauses)));
    QCOMPARE(report.killed, ignoreTerm);
    // The installation and the start script follow at once, so the process must have ended when the
    // call returns, not merely have been signalled.
    QVERIFY(child.IsZombie());
    QCOMPARE(child.EndingSignal(), endingSignal);
}

// A process collected before the stop: nothing is signalled and nothing waited for.
void TestClientProcess::alreadyGone()
{
    pid_t pid;
    {
        Child child(false);
        QVERIFY(child.pid > 0);
        pid = child.pid;
    }
    ProcessHandle pinned(pid);
    QVERIFY(!pinned.hasDescriptor());
    ProcessHandle plain(pid, ProcessHandle::Descriptor::None);
    const StopReport report = stopProcess(plain, kClientUIStop);
    QCOMPARE(report.sleptPauses + report.polledPauses, 0);
    QVERIFY(!report.killed);
}

void TestClientProcess::runScript_data()
{
    QTest::addColumn<QByteArray>("body");  // empty: no script at all
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("expected");  // a ScriptRun
    QTest::addColumn<int>("expectedError");
    QTest::addColumn<int>("expectedStatus");  // the wait status of a script that ended

    const int ended = int(ScriptRun::Ended);
    QTest::newRow("returns") << QByteArray("exit 3\n") << 0755 << ended << 0 << (3 << 8);
    // The launcher's standard input may be a terminal or a pipe that nobody writes to.
    QTest::newRow("reads its input") << QByteArray("read line\nexit 0\n") << 0755 << ended << 0 << 0;
    QTest::newRow("dies of a signal") << QByteArray("kill -KILL $$\n") << 0755 << ended << 0 << int(SIGKILL);
    QTest::newRow("does not return") << QByteArray("echo $$ >\"$0.pid\"\nexec sleep 30\n") << 0755
                                     << int(ScriptRun::StillRunning) << 0 << 0;
    QTest::newRow("missing") << QByteArray() << 0755 << int(ScriptRun::NotStarted) << ENOENT << 0;
    QTest::newRow("not executable") << QByteArray("exit 0\n") << 0644 << int(ScriptRun::NotStarted) << EACCES
                                    << 0;
}

// The start script is waited for, but not for ever; one that does not return is left running.
void TestClientProcess::runScript()
{
    QFETCH(QByteArray, body);
    QFETCH(int, mode);
    QFETCH(int, expected);
    QFETCH(int, expectedError);
    QFETCH(int, expectedStatus);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString script = dir.filePath(QStringLiteral("start-stop"));
    if (!body.isEmpty())
        QVERIFY(writeFile(script, "#!/bin/sh\n" + body, mode));

    // Standard input a pipe that stays open and empty, as a session may hand it over.
    int input[2];
    QVERIFY(pipe2(input, O_CLOEXEC) == 0);
    const int savedInput = dup(STDIN_FILENO);
    QVERIFY(savedInput >= 0 && dup2(input[0], STDIN_FILENO) == STDIN_FILENO);
    const ScriptOutcome outcome = ::runScript(QFile::encodeName(script).toStdString(), { "start" }, 1500);
    const ScriptRun run = outcome.run;
    dup2(savedInput, STDIN_FILENO);
    close(savedInput);
    close(input[0]);
    close(input[1]);

    QCOMPARE(int(run), expected);
    if (run == ScriptRun::NotStarted)
        QCOMPARE(outcome.error, expectedError);
    if (run == ScriptRun::Ended)
        QCOMPARE(outcome.status, expectedStatus);
    if (run == ScriptRun::StillRunning) {
        bool ok = false;
        const pid_t pid = pid_t(readAll(script + QStringLiteral(".pid")).trimmed().toInt(&ok));
        QVERIFY(ok && pid > 0);
        const bool alive = kill(pid, 0) == 0;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        QVERIFY2(alive, "the script was not left running");
    }
}

QTEST_GUILESS_MAIN(TestClientProcess)
#include "tst_client_process.moc"
