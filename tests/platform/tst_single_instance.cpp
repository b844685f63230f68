// The single-instance guard, seen from separate processes as the launcher sees it: each probe is a
// fresh process with its own environment.

#include "common/unprivileged-copies.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <memory>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

// Paths of the probe builds, given as macros. The fault build is run only by homeWithoutLocks,
// which sets TARNWELL_FLOCK_FAULT to the errno and folder of the flock failure it injects.
const QString probe = QStringLiteral(PLATFORM_PROBE);
const QString faultProbe = QStringLiteral(PLATFORM_PROBE_FAULTS);

// One probe run as runProbe fills it. finished is false when the probe did not end within the
// wait, and values holds its key=value lines.
struct ProbeResult {
    bool finished = false;
    int exitCode = -1;
    QMap<QString, QString> values;
};

// Splits output at newlines and each line at its first '=', so a value may itself hold '='. Lines
// with no '=', or starting with it, are dropped, and a repeated key keeps its last value. Example:
// "running=0\nholding\n" gives only running → 0.
QMap<QString, QString> parse(const QByteArray &output)
{
    QMap<QString, QString> values;
    for (const QByteArray &line : output.split('\n')) {
        const int eq = line.indexOf('=');
        if (eq > 0)
            values.insert(QString::fromUtf8(line.left(eq)), QString::fromUtf8(line.mid(eq + 1)));
    }
    return values;
}

}  // namespace

// Checks the launcher's single-instance lock from outside. Holders keep the lock until they are
// killed, and short runs print running= and held= lines that the tests compare.
class TestSingleInstance : public QObject
{
    Q_OBJECT

private slots:
    // QTest calls init before and cleanup after every test function and every data row, so each
    // row gets a fresh temporary HOME and leaves no process behind.
    void init();
    void cleanup();
    void secondInstanceSeesFirst_data();
    void secondInstanceSeesFirst();
    void otherInstallationIsBlocked();
    void startedChildKeepsNoLock();
    void unwritableHomeStartsAnyway();
    void unusableLockIsReplaced_data();
    void unusableLockIsReplaced();
    void lockTakenAway_data();
    void lockTakenAway();
    void homeWithoutLocks_data();
    void homeWithoutLocks();
    void readOnlyHome();

private:
    QProcessEnvironment baseEnvironment() const;
    ProbeResult runProbe(
        const QProcessEnvironment &env, const QStringList &prefix = {}, const QString &program = probe);
    // Starts a probe that keeps the guard (through prefix, a command and its arguments, when given);
    // returns once it has reported.
    QProcess *startHolder(const QProcessEnvironment &env, const QString &mode = QStringLiteral("hold"),
        const QString &program = probe, const QStringList &prefix = {});
    void kill9(QProcess *process);
    // Starts n holders at once; gives how many hold the guard and how many saw another instance.
    void raceHolders(const QProcessEnvironment &env, int n, const QStringList &prefix, const QString &program,
        int *holding, int *refused, QStringList *errors);

    // Root of each test's files: the home, runtime and temporary folders, the victim file and the
    // probe copies all lie under it.
    std::unique_ptr<QTemporaryDir> tmp;
    QString home;
    // Owns every process started by startHolder and raceHolders, including those that never
    // reported holding, so cleanup can kill them all.
    std::vector<std::unique_ptr<QProcess>> holders;
    // Output of the latest startHolder process. It is used as the failure message when nullptr
    // came back, and it is parsed for child=.
    QByteArray holderOutput;
    // Pids that no QProcess here owns, such as the holder's child; cleanup sends each one SIGKILL.
    QList<qint64> strayPids;
};

void TestSingleInstance::init()
{
    tmp = std::make_unique<QTemporaryDir>();
    QVERIFY(tmp->isValid());
    home = tmp->path() + QStringLiteral("/home");
    QVERIFY(QDir().mkpath(home));
}

void TestSingleInstance::cleanup()
{
    // Processes are killed and waited for before tmp is reset, so none is still running in the
    // tree being deleted.
    for (auto &holder : holders)
        kill9(holder.get());
    holders.clear();
    for (qint64 pid : std::as_const(strayPids))
        ::kill(static_cast<pid_t>(pid), SIGKILL);
    strayPids.clear();
    tmp.reset();
}

// Takes the runner's environment, moves HOME into tmp and sets Qt to the offscreen platform, so no
// display is needed. It also drops the XDG variables, so every test starts with no runtime folder
// and adds one only where it means to.
QProcessEnvironment TestSingleInstance::baseEnvironment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    // The caller's desktop would move the user's copy, and with it the lock.
    env.remove(QStringLiteral("XDG_CURRENT_DESKTOP"));
    env.remove(QStringLiteral("XDG_DATA_HOME"));
    return env;
}

// Runs the probe without arguments, either directly or through prefix. The first entry of prefix
// is the program and the rest are its leading arguments, so prefix {a, b} starts a with b and then
// the probe. It waits up to 60 s and reads the exit code and output even when the wait ran out.
ProbeResult TestSingleInstance::runProbe(
    const QProcessEnvironment &env, const QStringList &prefix, const QString &program)
{
    QProcess process;
    process.setProcessEnvironment(env);
    if (prefix.isEmpty())
        process.start(program, QStringList());
    else
        process.start(prefix.first(), prefix.mid(1) + QStringList { program });
    ProbeResult result;
    result.finished = process.waitForFinished(60000);
    result.exitCode = process.exitCode();
    result.values = parse(process.readAllStandardOutput());
    // Stderr is only read and logged when the run timed out or failed.
    if (!result.finished || result.exitCode != 0)
        qWarning() << "probe stderr:" << process.readAllStandardError();
    return result;
}

// Unlike runProbe, this does not wait for exit. It reads stdout until a holding line appears, 60 s
// pass, or waitForReadyRead fails, as it does once the process is gone. The process joins holders
// either way; nullptr means it never held, and holderOutput keeps what it printed, such as
// running=1.
QProcess *TestSingleInstance::startHolder(
    const QProcessEnvironment &env, const QString &mode, const QString &program, const QStringList &prefix)
{
    auto process = std::make_unique<QProcess>();
    process->setProcessEnvironment(env);
    if (prefix.isEmpty())
        process->start(program, { mode });
    else
        process->start(prefix.first(), prefix.mid(1) + QStringList { program, mode });
    QByteArray output;
    QDeadlineTimer deadline(60000);
    while (!output.contains("holding\n") && !deadline.hasExpired()) {
        if (!process->waitForReadyRead(static_cast<int>(deadline.remainingTime())))
            break;
        output += process->readAllStandardOutput();
    }
    holderOutput = output;
    holders.push_back(std::move(process));
    if (!output.contains("holding\n"))
        return nullptr;
    return holders.back().get();
}

// SIGKILL leaves the probe no chance to clean up, as in a crash, and the wait lets the next probe
// start only after this one is gone. A process that has already stopped is left alone.
void TestSingleInstance::kill9(QProcess *process)
{
    if (process->state() == QProcess::NotRunning)
        return;
    ::kill(static_cast<pid_t>(process->processId()), SIGKILL);
    process->waitForFinished(60000);
}

void TestSingleInstance::secondInstanceSeesFirst_data()
{
    // Runtime folder of the first and of the second launcher: "unset", "private" or "shared".
    QTest::addColumn<QString>("firstRuntime");
    QTest::addColumn<QString>("secondRuntime");
    QTest::addColumn<int>("folderMode");  // of ~/.Tarnwell, made before the first launcher

    QTest::newRow("no runtime folder") << "unset"
                                       << "unset" << 0700;
    QTest::newRow("private runtime folder") << "private"
                                            << "private" << 0700;
    QTest::newRow("world-writable runtime folder") << "shared"
                                                   << "shared" << 0700;
    // su, cron or a remote shell run without the session's runtime folder, yet on the same copy.
    QTest::newRow("only the first has a runtime folder") << "private"
                                                         << "unset" << 0700;
    // The usual umask 002 of user-private groups, in a session without a runtime folder.
    QTest::newRow("group-writable folder, no runtime folder") << "unset"
                                                              << "unset" << 0775;
}

void TestSingleInstance::secondInstanceSeesFirst()
{
    QFETCH(QString, firstRuntime);
    QFETCH(QString, secondRuntime);
    QFETCH(int, folderMode);

    // Builds one launcher's environment. "unset" keeps baseEnvironment as it is. "private" and
    // "shared" make tmp/run-<mode>, with owner-only bits or open to others, and point
    // XDG_RUNTIME_DIR there. Rows with matching modes give both launchers the same folder.
    const auto environment = [&](const QString &runtimeMode) {
        QProcessEnvironment env = baseEnvironment();
        if (runtimeMode == QLatin1String("unset"))
            return env;
        const QString runtime = tmp->path() + QStringLiteral("/run-") + runtimeMode;
        QFile::Permissions perms = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
        if (runtimeMode == QLatin1String("shared"))
            perms |= QFile::ReadOther | QFile::WriteOther | QFile::ExeOther;
        if (QDir().mkpath(runtime))
            QFile::setPermissions(runtime, perms);
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
        return env;
    };
    const QString folder = home + QStringLiteral("/.Tarnwell");
    QVERIFY(QDir().mkpath(folder));
    // The per-user folder gets the row's mode, such as 0775, before any launcher runs, so the lock
    // is created in a folder that its group may write.
    QCOMPARE(::chmod(QFile::encodeName(folder).constData(), mode_t(folderMode)), 0);
    const QProcessEnvironment firstEnv = environment(firstRuntime);
    const QProcessEnvironment secondEnv = environment(secondRuntime);

    // With nothing running, a probe must report running=0 and held=1. It exits before the holder
    // starts, and the holder then finds nothing running too.
    ProbeResult alone = runProbe(secondEnv);
    QVERIFY(alone.finished);
    QCOMPARE(alone.values.value(QStringLiteral("running")), QStringLiteral("0"));
    QCOMPARE(alone.values.value(QStringLiteral("held")), QStringLiteral("1"));

    QProcess *first = startHolder(firstEnv);
    QVERIFY2(first, holderOutput.constData());
    QVERIFY(holderOutput.contains("running=0"));

    // In one row this environment lacks the runtime folder that the first launcher had, yet the
    // second probe must still see the first and not take the guard.
    ProbeResult second = runProbe(secondEnv);
    QVERIFY(second.finished);
    QCOMPARE(second.exitCode, 0);
    QCOMPARE(second.values.value(QStringLiteral("running")), QStringLiteral("1"));
    QCOMPARE(second.values.value(QStringLiteral("held")), QStringLiteral("0"));

    // A crash must never lock the user out.
    kill9(first);
    ProbeResult third = runProbe(secondEnv);
    QVERIFY(third.finished);
    QCOMPARE(third.values.value(QStringLiteral("running")), QStringLiteral("0"));

    // The lock lies beside the user's copy, readable by nobody else, whatever the folder allows.
    const QFileInfo lock(folder + QStringLiteral("/launcher.lock"));
    // The lock must be a plain file, not a link, with no group or other read or write bits, even
    // in the 0775 row.
    QVERIFY(lock.isFile() && !lock.isSymLink());
    QCOMPARE(
        lock.permissions() & (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther),
        QFile::Permissions());
}

// Both installations would upgrade the same copy of the client, so they must not run at once.
void TestSingleInstance::otherInstallationIsBlocked()
{
    // A copy of the probe in another bin folder runs from a different path with the same HOME, and
    // it must still find the holder.
    const QString otherBin = tmp->path() + QStringLiteral("/other/bin");
    QVERIFY(QDir().mkpath(otherBin));
    const QString otherProbe = otherBin + QStringLiteral("/platform-probe");
    QVERIFY(QFile::copy(probe, otherProbe));

    const QProcessEnvironment env = baseEnvironment();
    QProcess *first = startHolder(env);
    QVERIFY2(first, holderOutput.constData());

    ProbeResult other = runProbe(env, {}, otherProbe);
    QVERIFY(other.finished);
    QCOMPARE(other.values.value(QStringLiteral("running")), QStringLiteral("1"));
}

void TestSingleInstance::startedChildKeepsNoLock()
{
    // The launcher starts the client, which outlives it; the client must not inherit the guard.
    const QProcessEnvironment env = baseEnvironment();
    QProcess *first = startHolder(env, QStringLiteral("hold-with-child"));
    QVERIFY2(first, holderOutput.constData());
    // hold-with-child prints child=<pid> before holding. No QProcess owns that pid, so it goes to
    // strayPids.
    const qint64 child = parse(holderOutput).value(QStringLiteral("child")).toLongLong();
    QVERIFY(child > 0);
    strayPids.append(child);

    kill9(first);
    // Signal 0 only checks that the pid exists, so this shows the child outlived the killed
    // holder.
    QCOMPARE(::kill(static_cast<pid_t>(child), 0), 0);  // still alive
    // While that child is still alive, a new probe must find nothing running.
    ProbeResult next = runProbe(env);
    QVERIFY(next.finished);
    QCOMPARE(next.values.value(QStringLiteral("running")), QStringLiteral("0"));
}

void TestSingleInstance::unwritableHomeStartsAnyway()
{
    // Root ignores permissions, so the probe runs as an unprivileged user whose home it cannot write.
    if (::geteuid() != 0)
        QSKIP("needs root to switch to an unprivileged user");
    // tmp and home stay root's folders, with rwx for the owner and read and enter for others.
    // Another user can reach home but create nothing in it.
    QVERIFY(QFile::setPermissions(tmp->path(),
        QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther));
    QVERIFY(QFile::setPermissions(
        home, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther));
    const QStringList asNobody = kAsNobody;

    const UnprivilegedCopies &copies = UnprivilegedCopies::Get();
    const QProcessEnvironment env = copies.Environment(baseEnvironment());
    ProbeResult first = runProbe(env, asNobody, copies.Program(probe));
    QVERIFY(first.finished);
    QCOMPARE(first.exitCode, 0);
    QCOMPARE(first.values.value(QStringLiteral("running")), QStringLiteral("0"));
    // It starts as if alone, and it leaves no per-user folder in the home it cannot write.
    QVERIFY(!QFileInfo::exists(home + QStringLiteral("/.Tarnwell")));

    // No lock at all, and the launcher is told why; a runtime folder does not change that.
    QCOMPARE(first.values.value(QStringLiteral("held")), QStringLiteral("0"));
    QVERIFY(!first.values.value(QStringLiteral("error")).isEmpty());
    const QString runtime = tmp->path() + QStringLiteral("/run");
    QVERIFY(QDir().mkpath(runtime));
    QCOMPARE(::chown(QFile::encodeName(runtime).constData(), 65534, 65534), 0);
    QProcessEnvironment withRuntime = env;
    withRuntime.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    ProbeResult second = runProbe(withRuntime, asNobody, copies.Program(probe));
    QVERIFY(second.finished);
    QCOMPARE(second.values.value(QStringLiteral("running")), QStringLiteral("0"));
    QCOMPARE(second.values.value(QStringLiteral("held")), QStringLiteral("0"));
    QVERIFY(QDir(runtime).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
    QVERIFY(!QFileInfo::exists(home + QStringLiteral("/.Tarnwell")));
}

// All n processes start before any output is read, so they contend for the lock together. Each is
// then read in 100 ms polls until it prints holding, exits or 60 s pass, and a last read catches
// output left at exit. holding counts holding lines, refused counts running=1 without one, and
// every error= value is collected.
void TestSingleInstance::raceHolders(const QProcessEnvironment &env, int n, const QStringList &prefix,
    const QString &program, int *holding, int *refused, QStringList *errors)
{
    std::vector<QProcess *> started;
    for (int i = 0; i < n; ++i) {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(env);
        if (prefix.isEmpty())
            process->start(program, { QStringLiteral("hold") });
        else
            process->start(prefix.first(), prefix.mid(1) + QStringList { program, QStringLiteral("hold") });
        started.push_back(process.get());
        holders.push_back(std::move(process));
    }
    *holding = 0;
    *refused = 0;
    for (QProcess *process : started) {
        QByteArray output;
        QDeadlineTimer deadline(60000);
        while (!output.contains("holding\n") && process->state() != QProcess::NotRunning
            && !deadline.hasExpired()) {
            process->waitForReadyRead(100);
            output += process->readAllStandardOutput();
        }
        output += process->readAllStandardOutput();
        const QMap<QString, QString> values = parse(output);
        if (output.contains("holding\n"))
            ++*holding;
        else if (values.value(QStringLiteral("running")) == QLatin1String("1"))
            ++*refused;
        if (!values.value(QStringLiteral("error")).isEmpty())
            *errors << values.value(QStringLiteral("error"));
    }
}

void TestSingleInstance::unusableLockIsReplaced_data()
{
    QTest::addColumn<QString>("shape");
    QTest::addColumn<int>("launchers");

    // Six shapes times 2 and 8 launchers make 12 rows, named like "fifo, 8 launchers".
    for (const char *shape : { "symlink to a file", "dangling symlink", "fifo", "empty folder",
             "folder with files", "root-owned 0600 file" }) {
        for (int launchers : { 2, 8 })
            QTest::addRow("%s, %d launchers", shape, launchers) << QString::fromLatin1(shape) << launchers;
    }
}

// Whatever lies at the lock path, launchers started together replace it with one lock file and
// exactly one of them holds it; a link is never followed.
void TestSingleInstance::unusableLockIsReplaced()
{
    QFETCH(QString, shape);
    QFETCH(int, launchers);

    QStringList prefix;
    QString program = probe;
    QProcessEnvironment env = baseEnvironment();
    const QString folder = home + QStringLiteral("/.Tarnwell");
    QVERIFY(QDir().mkpath(folder));
    // Only the root-owned file is tried as another user; the other shapes run the plain probe as
    // the test's own user.
    const bool asNobody = shape == QLatin1String("root-owned 0600 file");
    if (asNobody) {
        // Left behind by one run with sudo that kept HOME; only a user other than root is refused it.
        if (::geteuid() != 0)
            QSKIP("needs root to own the file and to switch to an unprivileged user");
        // tmp is opened to others so they can pass through it. home and the per-user folder go to
        // 65534, while the lock file made below stays root's.
        QVERIFY(QFile::setPermissions(tmp->path(),
            QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther));
        QCOMPARE(::chown(QFile::encodeName(home).constData(), 65534, 65534), 0);
        QCOMPARE(::chown(QFile::encodeName(folder).constData(), 65534, 65534), 0);
        // Group-writable, as under the umask of user-private groups.
        QCOMPARE(::chmod(QFile::encodeName(folder).constData(), 0775), 0);
        prefix = kAsNobody;
        const UnprivilegedCopies &copies = UnprivilegedCopies::Get();
        env = copies.Environment(env);
        program = copies.Program(probe);
    }

    const QString lock = folder + QStringLiteral("/launcher.lock");
    const QString victim = tmp->path() + QStringLiteral("/victim");
    const QByteArray victimText("the user's own file\n");
    // Three rounds per row: each kills the last round's holders and rebuilds the shape before
    // racing again.
    for (int round = 0; round < 3; ++round) {
        for (auto &holder : holders)
            kill9(holder.get());
        holders.clear();
        // Every earlier round ended with a plain lock file, which is checked below, so
        // QFile::remove clears it.
        QFile::remove(lock);
        QVERIFY(!QFileInfo::exists(lock));
        // victim is removed so that the dangling link really dangles; if victim exists after the
        // race, a launcher created it through the link.
        QFile::remove(victim);

        const QByteArray path = QFile::encodeName(lock);
        if (shape == QLatin1String("symlink to a file")) {
            QFile file(victim);
            QVERIFY(file.open(QIODevice::WriteOnly) && file.write(victimText) == victimText.size());
            file.close();
            QVERIFY(QFile::link(victim, lock));
        } else if (shape == QLatin1String("dangling symlink")) {
            QVERIFY(QFile::link(victim, lock));
        } else if (shape == QLatin1String("fifo")) {
            QCOMPARE(::mkfifo(path.constData(), 0600), 0);
        } else if (shape == QLatin1String("empty folder")) {
            QVERIFY(QDir().mkdir(lock));
        } else if (shape == QLatin1String("folder with files")) {
            QVERIFY(QDir().mkpath(lock + QStringLiteral("/inner")));
            QFile file(lock + QStringLiteral("/inner/file"));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.close();
            // A link inside is removed as a link: its target stays.
            QFile target(victim);
            QVERIFY(target.open(QIODevice::WriteOnly) && target.write(victimText) == victimText.size());
            target.close();
            QVERIFY(QFile::link(victim, lock + QStringLiteral("/inner/link")));
        } else {
            QFile file(lock);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.close();
            QVERIFY(QFile::setPermissions(lock, QFile::ReadOwner | QFile::WriteOwner));
        }

        int holding = 0;
        int refused = 0;
        QStringList errors;
        raceHolders(env, launchers, prefix, program, &holding, &refused, &errors);
        // Every launcher must end holding or refused, with no errors; with 8 launchers that means
        // 1 holder and 7 refusals.
        QVERIFY2(errors.isEmpty(), qPrintable(errors.join(QStringLiteral("; "))));
        QCOMPARE(holding, 1);
        QCOMPARE(refused, launchers - 1);

        const QFileInfo info(lock);
        QVERIFY(info.isFile() && !info.isSymLink());
        // The replacement must belong to 65534, the owner of home, not to root.
        if (asNobody)
            QCOMPARE(info.ownerId(), uint(65534));
        // Where victim was written, its text must be unchanged; in the other shapes it must still
        // not exist.
        if (shape == QLatin1String("symlink to a file") || shape == QLatin1String("folder with files")) {
            QFile file(victim);
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(file.readAll(), victimText);
        } else {
            QVERIFY2(!QFileInfo::exists(victim), "a link was followed");
        }
        // What was replaced does not pile up beside the lock.
        QCOMPARE(
            QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System),
            QStringList { QStringLiteral("launcher.lock") });
    }
}

void TestSingleInstance::lockTakenAway_data()
{
    QTest::addColumn<QString>("change");
    QTest::newRow("nothing happens") << "none";
    QTest::newRow("lock file removed") << "remove";
    QTest::newRow("lock file renamed") << "rename";
    QTest::newRow("another launcher's lock in its place") << "replace";
    QTest::newRow("per-user folder renamed") << "rename folder";
}

// A user who takes the lock file for stale and removes it lets the next launcher in while the first
// still works: the holder must be able to tell that its lock no longer keeps anyone out.
void TestSingleInstance::lockTakenAway()
{
    QFETCH(QString, change);

    const QProcessEnvironment env = baseEnvironment();
    // hold-and-check answers each "?" line on stdin with still=1 or still=0.
    QProcess *holder = startHolder(env, QStringLiteral("hold-and-check"));
    QVERIFY2(holder, holderOutput.constData());
    // Writes one query and reads until a newline arrives or 30 s pass. A timeout returns whatever
    // partial text came, and that fails the compare.
    const auto ask = [holder] {
        holder->write("?\n");
        QByteArray answer;
        QDeadlineTimer deadline(30000);
        while (!answer.contains('\n') && holder->waitForReadyRead(int(deadline.remainingTime())))
            answer += holder->readAllStandardOutput();
        return answer.trimmed();
    };
    QCOMPARE(ask(), QByteArray("still=1"));

    const QString folder = home + QStringLiteral("/.Tarnwell");
    const QString lock = folder + QStringLiteral("/launcher.lock");
    // "replace" removes the file as "remove" does, then starts a second holder that makes its own
    // lock at the same path.
    if (change == QLatin1String("remove") || change == QLatin1String("replace"))
        QVERIFY(QFile::remove(lock));
    else if (change == QLatin1String("rename"))
        QVERIFY(QFile::rename(lock, lock + QStringLiteral(".old")));
    else if (change == QLatin1String("rename folder"))
        QVERIFY(QDir().rename(folder, folder + QStringLiteral(".old")));
    if (change == QLatin1String("replace")) {
        QProcess *next = startHolder(env);
        QVERIFY2(next, holderOutput.constData());
    }

    // Every change except "none", including renaming the file or the whole per-user folder, must
    // turn the answer to still=0.
    QCOMPARE(ask(), QByteArray(change == QLatin1String("none") ? "still=1" : "still=0"));
}

void TestSingleInstance::homeWithoutLocks_data()
{
    QTest::addColumn<int>("error");        // what flock reports in the home folder
    QTest::addColumn<QString>("runtime");  // "private", "open to others" or "none"
    QTest::addColumn<QString>(
        "temporary");                    // what the user's folder under TMPDIR is: "fresh", "link", "foreign"
    QTest::addColumn<QString>("where");  // where the lock ends: "runtime", "temporary" or "nowhere"

    // ENOLCK and EOPNOTSUPP from flock in the home are both treated as a home without locks. The
    // rows show the order of fallbacks: a private runtime folder first, then the user's folder
    // under TMPDIR, and no lock at all when that name is a link or belongs to another user.
    QTest::newRow("no locks, runtime folder") << int(ENOLCK) << "private"
                                              << "fresh"
                                              << "runtime";
    QTest::newRow("locks not supported, runtime folder") << int(EOPNOTSUPP) << "private"
                                                         << "fresh"
                                                         << "runtime";
    QTest::newRow("no runtime folder") << int(ENOLCK) << "none"
                                       << "fresh"
                                       << "temporary";
    QTest::newRow("runtime folder open to others") << int(ENOLCK) << "open to others"
                                                   << "fresh"
                                                   << "temporary";
    QTest::newRow("temporary folder name taken by a link") << int(ENOLCK) << "none"
                                                           << "link"
                                                           << "nowhere";
    QTest::newRow("temporary folder of another user") << int(ENOLCK) << "none"
                                                      << "foreign"
                                                      << "nowhere";
}

// A home on a file system that keeps no locks (some network homes) must not keep the launcher from
// ever installing: the lock is taken on this machine instead, in a folder only this user can change.
// Only when there is none is the run without a lock. Faults injected at the flock call.
void TestSingleInstance::homeWithoutLocks()
{
    QFETCH(int, error);
    QFETCH(QString, runtime);
    QFETCH(QString, temporary);
    QFETCH(QString, where);
    if (temporary == QLatin1String("foreign") && ::geteuid() != 0)
        QSKIP("needs root to give a folder to another user");

    QProcessEnvironment env = baseEnvironment();
    const QString folder = home + QStringLiteral("/.Tarnwell");
    QVERIFY(QDir().mkpath(folder));
    // The injected flock failure, written as errno:folder, so only the per-user folder fails.
    env.insert(QStringLiteral("TARNWELL_FLOCK_FAULT"), QString::number(error) + QLatin1Char(':') + folder);
    const QString runtimeFolder = tmp->path() + QStringLiteral("/runtime");
    if (runtime != QLatin1String("none")) {
        QVERIFY(QDir().mkpath(runtimeFolder));
        // 0700 makes a private runtime folder, and 0777 makes one open to others that must be
        // passed over for TMPDIR.
        QCOMPARE(::chmod(QFile::encodeName(runtimeFolder).constData(),
                     runtime == QLatin1String("private") ? 0700 : 0777),
            0);
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeFolder);
    }
    const QString temp = tmp->path() + QStringLiteral("/tmp");
    QVERIFY(QDir().mkpath(temp));
    env.insert(QStringLiteral("TMPDIR"), temp);
    // The name expected under TMPDIR carries the effective uid, e.g. tarnwell-1000 for uid 1000,
    // or tarnwell-0 as root.
    const QString own = temp + QStringLiteral("/tarnwell-") + QString::number(::geteuid());
    if (temporary == QLatin1String("link")) {
        QVERIFY(QDir().mkpath(tmp->path() + QStringLiteral("/elsewhere")));
        // A link at that name, pointing to a real folder elsewhere under tmp, which must not be
        // used.
        QVERIFY(QFile::link(tmp->path() + QStringLiteral("/elsewhere"), own));
    } else if (temporary == QLatin1String("foreign")) {
        // A real folder with owner-only bits, owned by 65534 instead of the caller.
        QVERIFY(QDir().mkpath(own));
        QCOMPARE(::chown(QFile::encodeName(own).constData(), 65534, 65534), 0);
        QCOMPARE(::chmod(QFile::encodeName(own).constData(), 0700), 0);
    }

    ProbeResult first = runProbe(env, {}, faultProbe);
    QVERIFY(first.finished);
    QCOMPARE(first.values.value(QStringLiteral("running")), QStringLiteral("0"));
    // The run goes on in every row with running=0, and it holds a lock unless where is "nowhere".
    QCOMPARE(first.values.value(QStringLiteral("held")),
        where == QLatin1String("nowhere") ? QStringLiteral("0") : QStringLiteral("1"));
    const QString why = first.values.value(QStringLiteral("error"));
    // The error first names the home folder. Its tail tells either why no local folder was usable
    // or which local lock was taken.
    QVERIFY2(
        why.startsWith(QStringLiteral("cannot lock the lock file in '%1': ").arg(folder)), qPrintable(why));
    if (where == QLatin1String("nowhere")) {
        QVERIFY2(why.endsWith(QStringLiteral("'%1' is not a private folder of this user").arg(own)),
            qPrintable(why));
        return;
    }
    // Exactly one lock file must be in the chosen folder: the one named at the end of the error,
    // with no group or other read or write bits.
    const QString local = where == QLatin1String("runtime") ? runtimeFolder : own;
    const QStringList locks
        = QDir(local).entryList({ QStringLiteral("tarnwell-launcher-*.lock") }, QDir::Files);
    QCOMPARE(locks.size(), 1);
    QVERIFY2(
        why.endsWith(QStringLiteral("; the lock is '%1/%2'").arg(local, locks.first())), qPrintable(why));
    QCOMPARE(QFileInfo(local + QLatin1Char('/') + locks.first()).permissions()
            & (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther),
        QFile::Permissions());

    // The launchers of this machine still keep each other out.
    QProcess *holder = startHolder(env, QStringLiteral("hold"), faultProbe);
    QVERIFY2(holder, holderOutput.constData());
    ProbeResult second = runProbe(env, {}, faultProbe);
    QVERIFY(second.finished);
    QCOMPARE(second.values.value(QStringLiteral("running")), QStringLiteral("1"));
    QCOMPARE(QDir(local).entryList({ QStringLiteral("tarnwell-launcher-*.lock") }, QDir::Files), locks);
}

// A home that turned read-only (a remount after a disk error): the lock is taken on this machine, so
// that the run goes on and reports the installation's own failures.
void TestSingleInstance::readOnlyHome()
{
    if (::geteuid() != 0
        || QProcess::execute(QStringLiteral("unshare"), { QStringLiteral("-m"), QStringLiteral("true") })
            != 0)
        QSKIP("needs root and mount namespaces to mount the home read-only");
    QProcessEnvironment env = baseEnvironment();
    QVERIFY(QDir().mkpath(home + QStringLiteral("/.Tarnwell")));
    const QString runtime = tmp->path() + QStringLiteral("/runtime");
    QVERIFY(QDir().mkpath(runtime));
    QCOMPARE(::chmod(QFile::encodeName(runtime).constData(), 0700), 0);
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    // Gives each probe a private mount namespace. sh gets home as $0 and the probe with its mode
    // as "$@"; it bind-mounts home on itself, remounts that bind read-only and execs the probe.
    // The test's own view of home stays writable.
    const QStringList readOnly { QStringLiteral("unshare"), QStringLiteral("-m"),
        QStringLiteral("--propagation"), QStringLiteral("private"), QStringLiteral("sh"),
        QStringLiteral("-c"),
        QStringLiteral("mount --bind \"$0\" \"$0\" && mount -o remount,bind,ro \"$0\" && exec \"$@\""),
        home };

    QProcess *holder = startHolder(env, QStringLiteral("hold"), probe, readOnly);
    QVERIFY2(holder, holderOutput.constData());
    const QMap<QString, QString> first = parse(holderOutput);
    // The holder reports the home failure with the read-only error text, yet it holds a lock in
    // the runtime folder.
    QVERIFY2(first.value(QStringLiteral("error")).contains(QLatin1String("Read-only file system")),
        qPrintable(first.value(QStringLiteral("error"))));
    QCOMPARE(QDir(runtime).entryList({ QStringLiteral("tarnwell-launcher-*.lock") }, QDir::Files).size(), 1);
    // A second probe, in its own read-only namespace, must still see the holder through the
    // runtime folder they share.
    ProbeResult second = runProbe(env, readOnly);
    QVERIFY(second.finished);
    QCOMPARE(second.values.value(QStringLiteral("running")), QStringLiteral("1"));
}

QTEST_GUILESS_MAIN(TestSingleInstance)
#include "tst_single_instance.moc"
