// The run that survives its display: which ending of the run with a window leads to a run without
// one, how the supervisor passes signals on and takes the run down with it, and how an exit() or a
// fatal Qt message in the middle of a run waits for the work instead of cutting it short. Each
// process case runs this executable once more as a probe, since it forks or ends the process.
//   tst_supervisor --probe <case>

#include "app/qt-messages.h"
#include "app/supervisor.h"
#include "app/window-guard.h"

#include "common/files.h"
#include "common/log-capture.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QThread>
#include <QtTest>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <semaphore.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// Flushes after each line because standard output to a pipe is block-buffered, and the parent must
// read the line while this process still runs or after an ending that skips stdio.
void say(const char *line)
{
    std::printf("%s\n", line);
    std::fflush(stdout);
}

// The run with a window as each case has it end.
int supervisedProbe(const std::function<void()> &runWithWindow)
{
    // Set up before supervising because the "Qt aborts" row expects Qt's last message inside the
    // rerun text.
    forwardQtMessages();
    const Supervision supervision = superviseWindowedRun();
    // On the rerun path this line must be the only output, because supervisedRun compares standard
    // output with "rerun: <text>\n" exactly.
    if (supervision.role == RunRole::Rerun) {
        std::printf("rerun: %s\n", supervision.firstRun.constData());
        return 0;
    }
    // Any other role exits with 3, which differs from the 0 that every supervisedRun row expects,
    // so such a row fails.
    if (supervision.role != RunRole::WithWindow)
        return 3;
    // None of the cases' lambdas return: each ends the process or pauses forever, so the return
    // below is reached only if one does.
    runWithWindow();
    return 0;
}

// The worker's sequence on a thread of its own, which ends only once the main thread has set out to
// end the process: a guard that did not wait would leave it unfinished, and the status would be
// the one the process was ended with.
sem_t ending;

void armWithWorker()
{
    // The count starts at 0 and is shared only between threads, so the worker blocks until the
    // main thread posts.
    sem_init(&ending, 0, 0);
    WindowGuard::arm();
    std::thread([] {
        // sem_wait returns nonzero when a signal interrupts it, and retrying keeps the worker from
        // running ahead of the post.
        while (sem_wait(&ending) != 0) { }
        say("work done");
        // The row expects "work done\n" on standard output and exit status 0, even though the main
        // thread called exit(1) or qFatal.
        WindowGuard::serviceDone();
    }).detach();
}

const std::map<std::string, std::function<int()>> &probes()
{
    // Built on the first call and reused, since main calls probes() twice. Keys are the names
    // given after --probe.
    static const std::map<std::string, std::function<int()>> table {
        { "succeeds", []() -> int { return supervisedProbe([] { std::exit(0); }); } },
        { "fails", []() -> int { return supervisedProbe([] { std::exit(1); }); } },
        { "display silent", []() -> int { return supervisedProbe([] { ::_exit(kDisplayNotAnswering); }); } },
        { "Qt aborts",
            []() -> int { return supervisedProbe([] { qFatal("Cannot create window: no screens"); }); } },
        { "killed", []() -> int { return supervisedProbe([] { ::raise(SIGKILL); }); } },
        { "waits",
            []() -> int {
                return supervisedProbe([] {
                    // The run prints its own pid so supervisedRun can signal the launcher only
                    // after the run exists, and can later check that the run ended.
                    std::printf("child %d\n", static_cast<int>(::getpid()));
                    std::fflush(stdout);
                    for (;;)
                        ::pause();
                });
            } },
        { "exit while serving",
            []() -> int {
                armWithWorker();
                // The worker is released only now, so it finishes only after the main thread has
                // begun to end the process.
                sem_post(&ending);
                std::exit(1);
            } },
        { "fatal while serving",
            []() -> int {
                // Needed so the WARNING can quote Qt's last message.
                forwardQtMessages();
                armWithWorker();
                sem_post(&ending);
                qFatal("Cannot create window: no screens");
                return 1;
            } },
        { "exit after the service",
            []() -> int {
                // The sequence is already done, so there is nothing to wait for. The row still
                // expects the warning and status 0.
                WindowGuard::arm();
                WindowGuard::serviceDone();
                std::exit(1);
            } },
        { "exit on another thread",
            []() -> int {
                WindowGuard::arm();
                // The process ends inside the thread, so join does not return. The row expects
                // status 1 and no warning.
                std::thread([] { std::exit(1); }).join();
                return 0;
            } },
        { "normal end",
            []() -> int {
                WindowGuard::arm();
                WindowGuard::serviceDone();
                // The row expects status 0 with no WARNING once runEnded comes after serviceDone.
                WindowGuard::runEnded();
                return 0;
            } },
    };
    return table;
}

// Neither ended nor a zombie.
bool isRunning(pid_t pid)
{
    // The second field of /proc/<pid>/stat is the name in parentheses, which may itself hold ')'
    // or spaces, so the state letter is found two characters after the last ')'. For "1234 (tst) Z
    // 1", close is 9 and the letter at 11 is 'Z'. A read with no ')' counts as not running.
    const QByteArray stat = readAll(QStringLiteral("/proc/%1/stat").arg(pid));
    const int close = stat.lastIndexOf(')');
    return close > 0 && close + 2 < stat.size() && stat.at(close + 2) != 'Z';
}

}  // namespace

// Each test slot has a _data partner: QtTest calls it first to build the rows, then calls the test
// once per row.
class TestSupervisor : public QObject
{
    Q_OBJECT
private slots:
    void judgeEnding_data();
    void judgeEnding();
    void describeEnding_data();
    void describeEnding();
    void supervisedRun_data();
    void supervisedRun();
    void exitGuard_data();
    void exitGuard();
};

void TestSupervisor::judgeEnding_data()
{
    QTest::addColumn<int>("status");     // as waitpid gives it
    QTest::addColumn<int>("forwarded");  // the signal last passed on to the run, 0 for none
    QTest::addColumn<int>("action");
    QTest::addColumn<int>("value");

    // Plain ints so that rows can stream them into the int columns.
    const int exit = Verdict::Exit, raise = Verdict::Raise, again = Verdict::RunAgain;
    // W_EXITCODE(code, sig) builds a status as waitpid reports it. The rows expect a clean exit to
    // stay Exit 0 even after a forwarded signal, and any other ending with nothing forwarded to
    // run again, except SIGKILL or SIGTERM from outside, which are raised. Once a signal was
    // forwarded, a failing ending raises that signal: SIGABRT after SIGHUP raises SIGHUP.
    QTest::newRow("exit 0") << W_EXITCODE(0, 0) << 0 << exit << 0;
    QTest::newRow("exit 0 after a SIGTERM") << W_EXITCODE(0, 0) << SIGTERM << exit << 0;
    QTest::newRow("exit 1") << W_EXITCODE(1, 0) << 0 << again << 0;
    QTest::newRow("display did not answer") << W_EXITCODE(kDisplayNotAnswering, 0) << 0 << again << 0;
    QTest::newRow("exit 1 after a SIGTERM") << W_EXITCODE(1, 0) << SIGTERM << raise << SIGTERM;
    QTest::newRow("SIGABRT") << W_EXITCODE(0, SIGABRT) << 0 << again << 0;
    // The core-dump bit must not change the verdict.
    QTest::newRow("SIGABRT with a core") << (W_EXITCODE(0, SIGABRT) | WCOREFLAG) << 0 << again << 0;
    QTest::newRow("SIGSEGV") << W_EXITCODE(0, SIGSEGV) << 0 << again << 0;
    QTest::newRow("SIGPIPE") << W_EXITCODE(0, SIGPIPE) << 0 << again << 0;
    QTest::newRow("SIGABRT after a SIGHUP") << W_EXITCODE(0, SIGABRT) << SIGHUP << raise << SIGHUP;
    QTest::newRow("SIGTERM") << W_EXITCODE(0, SIGTERM) << SIGTERM << raise << SIGTERM;
    QTest::newRow("SIGHUP") << W_EXITCODE(0, SIGHUP) << SIGHUP << raise << SIGHUP;
    QTest::newRow("SIGKILL from somebody") << W_EXITCODE(0, SIGKILL) << 0 << raise << SIGKILL;
    QTest::newRow("SIGTERM to the run itself") << W_EXITCODE(0, SIGTERM) << 0 << raise << SIGTERM;
    // -1 is no valid wait status, and the run is tried again.
    QTest::newRow("wait status unknown") << -1 << 0 << again << 0;
}

void TestSupervisor::judgeEnding()
{
    QFETCH(int, status);
    QFETCH(int, forwarded);
    QFETCH(int, action);
    QFETCH(int, value);

    // The leading :: reaches the free function rather than this slot of the same name, as with
    // describeEnding below.
    const Verdict verdict = ::judgeEnding(status, forwarded);
    QCOMPARE(static_cast<int>(verdict.action), action);
    QCOMPARE(verdict.value, value);
}

void TestSupervisor::describeEnding_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("text");

    QTest::newRow("exit 1") << W_EXITCODE(1, 0) << QByteArray("ended with exit status 1");
    QTest::newRow("display did not answer")
        << W_EXITCODE(kDisplayNotAnswering, 0) << QByteArray("found no display that answered within 10 s");
    QTest::newRow("SIGABRT") << W_EXITCODE(0, SIGABRT) << QByteArray("was ended by SIGABRT");
    // The core-dump bit does not show in the text.
    QTest::newRow("SIGSEGV with a core")
        << (W_EXITCODE(0, SIGSEGV) | WCOREFLAG) << QByteArray("was ended by SIGSEGV");
    QTest::newRow("unknown") << -1 << QByteArray("ended in a way that could not be learned");
}

void TestSupervisor::describeEnding()
{
    QFETCH(int, status);
    QFETCH(QByteArray, text);
    QCOMPARE(::describeEnding(status), text);
}

void TestSupervisor::supervisedRun_data()
{
    QTest::addColumn<QString>("probe");
    QTest::addColumn<int>("sent");          // to the launcher once its run has started; 0 for none
    QTest::addColumn<int>("endedBy");       // the launcher's ending signal, 0 for a normal exit with status 0
    QTest::addColumn<QByteArray>("rerun");  // what the run without a window was told, empty for no rerun

    // Rows that are run again expect the launcher to exit 0 after printing the rerun line. A
    // signal that ends the run, or one sent to the launcher, should end the launcher with that
    // same signal.
    QTest::newRow("the run succeeds") << "succeeds" << 0 << 0 << QByteArray();
    QTest::newRow("the run fails") << "fails" << 0 << 0 << QByteArray("ended with exit status 1");
    QTest::newRow("the display does not answer")
        << "display silent" << 0 << 0 << QByteArray("found no display that answered within 10 s");
    QTest::newRow("Qt aborts")
        << "Qt aborts" << 0 << 0
        << QByteArray("was ended by SIGABRT (Qt's last message: 'Cannot create window: no screens')");
    QTest::newRow("somebody kills the run") << "killed" << 0 << SIGKILL << QByteArray();
    QTest::newRow("the launcher is terminated") << "waits" << SIGTERM << SIGTERM << QByteArray();
    QTest::newRow("the launcher is interrupted") << "waits" << SIGINT << SIGINT << QByteArray();
    QTest::newRow("the launcher is killed") << "waits" << SIGKILL << SIGKILL << QByteArray();
}

void TestSupervisor::supervisedRun()
{
    QFETCH(QString, probe);
    QFETCH(int, sent);
    QFETCH(int, endedBy);
    QFETCH(QByteArray, rerun);

    QProcess launcher;
    // The probe's standard error goes straight to the test's, so only standard output is read
    // here.
    launcher.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    launcher.start(QCoreApplication::applicationFilePath(), { "--probe", probe });
    QVERIFY(launcher.waitForStarted());
    pid_t run = -1;
    // Only rows that signal the launcher wait for the run's "child <pid>" line. Reading it with
    // readLine also removes it from the output compared later.
    if (sent != 0) {
        QVERIFY(launcher.waitForReadyRead(30000));
        const QByteArray line = launcher.readLine().trimmed();
        QVERIFY2(line.startsWith("child "), line.constData());
        // mid(6) skips "child ". A pid other than the launcher's shows that the run is a separate
        // process.
        run = line.mid(6).toInt();
        QVERIFY(run > 0 && run != launcher.processId());
        // The signal goes to the launcher, not the run. The SIGKILL row still expects the run to
        // end, although a launcher killed that way passes nothing on.
        QCOMPARE(::kill(pid_t(launcher.processId()), sent), 0);
    }
    QVERIFY(launcher.waitForFinished(30000));

    // The test reads QProcess's exitCode after a CrashExit as the number of the signal that ended
    // the launcher.
    if (endedBy == 0) {
        QCOMPARE(launcher.exitStatus(), QProcess::NormalExit);
        QCOMPARE(launcher.exitCode(), 0);
    } else {
        QCOMPARE(launcher.exitStatus(), QProcess::CrashExit);
        QCOMPARE(launcher.exitCode(), endedBy);
    }
    const QByteArray out = launcher.readAllStandardOutput();
    QCOMPARE(out, rerun.isEmpty() ? QByteArray() : "rerun: " + rerun + "\n");
    // The run ends with the launcher, whoever ended it.
    if (run > 0) {
        // The run is not this test's child and may be left a zombie, which isRunning counts as
        // ended. It is polled every 10 ms for at most 30 s.
        QDeadlineTimer deadline(30000);
        while (isRunning(run) && !deadline.hasExpired())
            QThread::msleep(10);
        QVERIFY2(!isRunning(run), "the run outlived the launcher");
    }
}

void TestSupervisor::exitGuard_data()
{
    QTest::addColumn<QString>("probe");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("out");
    QTest::addColumn<QByteArray>("warning");  // the WARNING on standard error, empty for none

    // The two rows that end while the worker runs expect the guard to let the worker print its
    // line, then to exit 0 with one WARNING.
    QTest::newRow("exit() on the GUI thread while the worker runs")
        << "exit while serving" << 0 << QByteArray("work done\n")
        << QByteArray("the display was lost (Qt ended the process with status 1): the run ended without a "
                      "window");
    QTest::newRow("fatal message on the GUI thread while the worker runs")
        << "fatal while serving" << 0 << QByteArray("work done\n")
        << QByteArray("the window failed (Qt's last message: 'Cannot create window: no screens'): the run "
                      "ended without a window");
    QTest::newRow("exit() after the worker's sequence")
        << "exit after the service" << 0 << QByteArray()
        << QByteArray("the display was lost (Qt ended the process with status 1): the run ended without a "
                      "window");
    // Only the GUI thread may wait: another thread's exit is left to the supervisor.
    QTest::newRow("exit() on another thread")
        << "exit on another thread" << 1 << QByteArray() << QByteArray();
    QTest::newRow("normal end") << "normal end" << 0 << QByteArray() << QByteArray();
}

void TestSupervisor::exitGuard()
{
    QFETCH(QString, probe);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, out);
    QFETCH(QByteArray, warning);

    QProcess process;
    // Channels stay separate so that standard error can be parsed as a log on its own.
    process.start(QCoreApplication::applicationFilePath(), { "--probe", probe });
    QVERIFY(process.waitForFinished(30000));
    const QByteArray err = process.readAllStandardError();
    // The probe's standard error is the failure message, so a crash shows its log.
    QVERIFY2(process.exitStatus() == QProcess::NormalExit, err.constData());
    QCOMPARE(process.exitCode(), exitCode);
    QCOMPARE(process.readAllStandardOutput(), out);
    const QStringList warnings = messagesAt(parseLog(err), "WARNING");
    // The whole list is compared, so an extra WARNING also fails the row.
    QCOMPARE(warnings, warning.isEmpty() ? QStringList() : QStringList { QString::fromUtf8(warning) });
}

int main(int argc, char **argv)
{
    // Probe mode is chosen before any QCoreApplication exists and needs exactly two arguments. An
    // unknown name exits with 2.
    if (argc == 3 && std::strcmp(argv[1], "--probe") == 0) {
        const auto probe = probes().find(argv[2]);
        return probe == probes().end() ? 2 : probe->second();
    }
    QCoreApplication app(argc, argv);
    TestSupervisor test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_supervisor.moc"
