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

const QString probe = QStringLiteral(PLATFORM_PROBE);

struct ProbeResult {
    bool finished = false;
    int exitCode = -1;
    QMap<QString, QString> values;
};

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

class TestSingleInstance : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void secondInstanceSeesFirst_data();
    void secondInstanceSeesFirst();
    void otherInstallationIsBlocked();
    void startedChildKeepsNoLock();
    void unwritableHomeStartsAnyway();
    void unusableLockIsReplaced_data();
    void unusableLockIsReplaced();

private:
    QProcessEnvironment baseEnvironment() const;
    ProbeResult runProbe(
        const QProcessEnvironment &env, const QStringList &prefix = {}, const QString &program = probe);
    // Starts a probe that keeps the guard; returns once it has reported.
    QProcess *startHolder(const QProcessEnvironment &env, const QString &mode = QStringLiteral("hold"),
        const QString &program = probe);
    void kill9(QProcess *process);
    // Starts n holders at once; gives how many hold the guard and how many saw another instance.
    void raceHolders(const QProcessEnvironment &env, int n, const QStringList &prefix, const QString &program,
        int *holding, int *refused, QStringList *errors);

    std::unique_ptr<QTemporaryDir> tmp;
    QString home;
    std::vector<std::unique_ptr<QProcess>> holders;
    QByteArray holderOutput;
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
    for (auto &holder : holders)
        kill9(holder.get());
    holders.clear();
    for (qint64 pid : std::as_const(strayPids))
        ::kill(static_cast<pid_t>(pid), SIGKILL);
    strayPids.clear();
    tmp.reset();
}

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
    if (!result.finished || result.exitCode != 0)
        qWarning() << "probe stderr:" << process.readAllStandardError();
    return result;
}

QProcess *TestSingleInstance::startHolder(
    const QProcessEnvironment &env, const QString &mode, const QString &program)
{
    auto process = std::make_unique<QProcess>();
    process->setProcessEnvironment(env);
    process->start(program, { mode });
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
    QCOMPARE(::chmod(QFile::encodeName(folder).constData(), mode_t(folderMode)), 0);
    const QProcessEnvironment firstEnv = environment(firstRuntime);
    const QProcessEnvironment secondEnv = environment(secondRuntime);

    ProbeResult alone = runProbe(secondEnv);
    QVERIFY(alone.finished);
    QCOMPARE(alone.values.value(QStringLiteral("running")), QStringLiteral("0"));
    QCOMPARE(alone.values.value(QStringLiteral("held")), QStringLiteral("1"));

    QProcess *first = startHolder(firstEnv);
    QVERIFY2(first, holderOutput.constData());
    QVERIFY(holderOutput.contains("running=0"));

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
    QVERIFY(lock.isFile() && !lock.isSymLink());
    QCOMPARE(
        lock.permissions() & (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther),
        QFile::Permissions());
}

// Both installations would upgrade the same copy of the client, so they must not run at once.
void TestSingleInstance::otherInstallationIsBlocked()
{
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
    const qint64 child = parse(holderOutput).value(QStringLiteral("child")).toLongLong();
    QVERIFY(child > 0);
    strayPids.append(child);

    kill9(first);
    QCOMPARE(::kill(static_cast<pid_t>(child), 0), 0);  // still alive
    ProbeResult next = runProbe(env);
    QVERIFY(next.finished);
    QCOMPARE(next.values.value(QStringLiteral("running")), QStringLiteral("0"));
}

void TestSingleInstance::unwritableHomeStartsAnyway()
{
    // Root ignores permissions, so the probe runs as an unprivileged user whose home it cannot write.
    if (::geteuid() != 0)
        QSKIP("needs root to switch to an unprivileged user");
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
    const bool asNobody = shape == QLatin1String("root-owned 0600 file");
    if (asNobody) {
        // Left behind by one run with sudo that kept HOME; only a user other than root is refused it.
        if (::geteuid() != 0)
            QSKIP("needs root to own the file and to switch to an unprivileged user");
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
    for (int round = 0; round < 3; ++round) {
        for (auto &holder : holders)
            kill9(holder.get());
        holders.clear();
        QFile::remove(lock);
        QVERIFY(!QFileInfo::exists(lock));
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
        QVERIFY2(errors.isEmpty(), qPrintable(errors.join(QStringLiteral("; "))));
        QCOMPARE(holding, 1);
        QCOMPARE(refused, launchers - 1);

        const QFileInfo info(lock);
        QVERIFY(info.isFile() && !info.isSymLink());
        if (asNobody)
            QCOMPARE(info.ownerId(), uint(65534));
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

QTEST_GUILESS_MAIN(TestSingleInstance)
#include "tst_single_instance.moc"
