/*
 * Tests the process-wide debug log that LogSetup configures: per-category thresholds from a level
 * file, the line format, the file, standard output, standard error and system log modes,
 * size-based rotation into numbered files, and the fallbacks on failure and under threads. Most
 * cases first call resetThresholds, because thresholds persist from one set-up to the next, then
 * freshDir for an empty folder under a temporary HOME. They call LogSetup with a mode, a log path,
 * a level path and the number of files to keep, and read back the log files or the standard
 * streams captured by FdCapture. presize makes sparse files so that rotation sizes are reached
 * without writing megabytes. The system log case runs in the separate syslog-probe program, and
 * the full file system case mounts a tmpfs in the mount namespace that initTestCase enters, which
 * needs root.
 */
#include "support/debug-log.h"

#include "common/files.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Order matters: thresholds_data lists its expected levels in this same order.
const QStringList Categories = { "launcher_debug", "service_debug", "extractor_debug", "file_op_debug" };
constexpr int StampLength = 20;  // "YYYY-MM-DDTHH:MM:SS "
// Larger than the rotation limit, 5 MiB by the rotationBoundary rows, so a live file of this size
// rotates at its first line.
constexpr qint64 SixMiB = 6 * 1024 * 1024;

std::string local(const QString &path)
{
    // LogSetup takes paths as std::string in the local 8-bit file name encoding.
    return QFile::encodeName(path).toStdString();
}

QByteArray readTail(const QString &path, qint64 bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    // Reads only the last bytes; for example, size 1000 and bytes 200 seek to 800, while a shorter
    // file is read whole. A file that fails to open gives an empty array.
    file.seek(qMax<qint64>(0, file.size() - bytes));
    return file.readAll();
}

// A sparse file of the given size: big live files without writing megabytes.
bool presize(const QString &path, qint64 size)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    // ftruncate extends the file with a hole rather than written blocks; without O_TRUNC an
    // existing file is resized to exactly size.
    const bool ok = ::ftruncate(fd, size) == 0;
    ::close(fd);
    return ok;
}

// The highest level that is written for the category, or -1 when nothing is.
int threshold(const QString &category)
{
    const std::string name = category.toStdString();
    // Counts down from 10, so the first enabled level is the highest one: with a threshold of 7,
    // levels 10 to 8 fail and 7 is returned.
    for (int level = 10; level >= 0; --level) {
        if (LogEnabled(level, name))
            return level;
    }
    return -1;
}

// Points a standard descriptor at a file for the lifetime of the object.
class FdCapture
{
public:
    FdCapture(int standard, const QString &path)
        : fd(standard)
    {
        // Flushing first sends text already buffered by stdio to the old target, and the dup keeps
        // that target for the destructor.
        std::fflush(stdout);
        std::fflush(stderr);
        saved = ::dup(fd);
        // O_TRUNC empties the capture file, so each capture holds only what was written while it
        // was active.
        const int target = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(target, fd);
        ::close(target);
    }
    ~FdCapture()
    {
        // A second flush moves lines buffered during the capture into the file before the original
        // descriptor comes back.
        std::fflush(stdout);
        std::fflush(stderr);
        ::dup2(saved, fd);
        ::close(saved);
    }

private:
    int fd;
    int saved;
};

// A line starts with the timestamp and its trailing space, the StampLength characters.
const QRegularExpression StampPattern("^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2} ");

}  // namespace

class TestDebugLog : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    // The log state is process-wide: this one runs before any set-up.
    void processStartState();
    void thresholds_data();
    void thresholds();
    void disabledStatementEvaluatesNothing_data();
    void disabledStatementEvaluatesNothing();
    void lineFormat();
    void logFileShapes_data();
    void logFileShapes();
    void streamModes_data();
    void streamModes();
    void writeStream_data();
    void writeStream();
    void syslogMode();
    void oversizedLiveFileRotatesAfterFirstLine();
    void rotationBoundary_data();
    void rotationBoundary();
    void rotationKeepsFiles_data();
    void rotationKeepsFiles();
    void failedRotationKeepsLogging();
    void refusedLineGoesToStandardError_data();
    void refusedLineGoesToStandardError();
    void concurrentWritersKeepLinesWhole();

private:
    QString freshDir(const QString &name);
    void resetThresholds();

    // The temporary folder becomes HOME for the whole run and is removed together with the test
    // object.
    QTemporaryDir home;
    // True only when running as root and the private mount namespace was entered; the full file
    // system row skips otherwise.
    bool ownMounts = false;
};

void TestDebugLog::initTestCase()
{
    QVERIFY(home.isValid());
    qputenv("HOME", QFile::encodeName(home.path()));
    // A full file system is a small tmpfs in a mount namespace of this process alone, which must be
    // entered while the process has a single thread.
    ownMounts = ::geteuid() == 0 && ::unshare(CLONE_NEWNS) == 0
        && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

QString TestDebugLog::freshDir(const QString &name)
{
    QDir dir(home.filePath(name));
    // Removing and recreating the folder means each case starts empty whatever an earlier row left
    // there.
    dir.removeRecursively();
    return QDir().mkpath(dir.path()) ? dir.path() : QString();
}

// Thresholds stay from one set-up to the next, so each case starts from the defaults again.
void TestDebugLog::resetThresholds()
{
    // Every category is set back to 4, the default level, with output on standard error and no log
    // file.
    const QString path = home.filePath("reset.debug");
    QByteArray levels;
    for (const QString &category : Categories)
        levels += category.toUtf8() + "=4\n";
    QVERIFY(writeFile(path, levels));
    QCOMPARE(LogSetup(Stderr, "", local(path), 50, 1), 0);
}

// Before any set-up, an error goes to standard error as one stamped line, a debug line is dropped
// and nothing reaches standard output.
void TestDebugLog::processStartState()
{
    const QString out = home.filePath("start.out");
    const QString err = home.filePath("start.err");
    {
        // Both captures end with the block, so the streams are flushed and restored before the
        // files are read.
        FdCapture captureOut(STDOUT_FILENO, out);
        FdCapture captureErr(STDERR_FILENO, err);
        LOG_ERROR("launcher_debug", "before set-up %d", 1);
        LOG_DEBUG("launcher_debug", "not shown %d", 2);
    }
    QVERIFY(readAll(out).isEmpty());
    const QByteArray line = readAll(err);
    QVERIFY2(StampPattern.match(QString::fromUtf8(line)).hasMatch(), line.constData());
    QVERIFY2(line.endsWith("): before set-up 1\n"), line.constData());
    QCOMPARE(line.count('\n'), 1);
}

void TestDebugLog::thresholds_data()
{
    QTest::addColumn<QString>("levelFile");  // "", "missing", "directory" or "file" (with content)
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QList<int>>("expected");  // launcher, service, extractor, file_op

    // 4 is the default threshold of every category.
    const QList<int> defaults { 4, 4, 4, 4 };
    QTest::newRow("no level file") << "" << QByteArray() << defaults;
    QTest::newRow("missing level file") << "missing" << QByteArray() << defaults;
    QTest::newRow("unreadable level file (a directory)") << "directory" << QByteArray() << defaults;
    QTest::newRow("launcher_debug 7")
        << "file" << QByteArray("launcher_debug=7\n") << QList<int> { 7, 4, 4, 4 };
    // Threshold 0 turns off level 3 errors as well.
    QTest::newRow("0 silences errors too")
        << "file" << QByteArray("service_debug=0\n") << QList<int> { 4, 0, 4, 4 };
    QTest::newRow("text value reads as 0")
        << "file" << QByteArray("extractor_debug=verbose\n") << QList<int> { 4, 4, 0, 4 };
    QTest::newRow("quoted value") << "file" << QByteArray("file_op_debug=\"6\"\n")
                                  << QList<int> { 4, 4, 4, 6 };
    // Leading digits count: "5th" reads as 5.
    QTest::newRow("leading digits count")
        << "file" << QByteArray("launcher_debug=5th\n") << QList<int> { 5, 4, 4, 4 };
    // A negative threshold turns off every level, so threshold() returns -1.
    QTest::newRow("negative silences")
        << "file" << QByteArray("file_op_debug=-1\n") << QList<int> { 4, 4, 4, -1 };
    QTest::newRow("comments and blanks")
        << "file" << QByteArray("# levels\n\nlauncher_debug = 7  # all\nservice_debug=3\n")
        << QList<int> { 7, 3, 4, 4 };
    // One malformed line, "6 7", rejects the whole file, and even the valid lines before it do not
    // apply.
    QTest::newRow("one malformed line, no thresholds at all")
        << "file" << QByteArray("launcher_debug=7\nservice_debug=0\nfile_op_debug = 6 7\n") << defaults;
}

void TestDebugLog::thresholds()
{
    QFETCH(QString, levelFile);
    QFETCH(QByteArray, content);
    QFETCH(QList<int>, expected);

    resetThresholds();
    const QString dir = freshDir("thresholds");
    QString levelPath;
    if (levelFile == "missing") {
        levelPath = dir + "/launcher.debug";
    } else if (levelFile == "directory") {
        // A folder as the level path cannot be read as a file, so set-up keeps the defaults and
        // still succeeds.
        levelPath = dir;
    } else if (levelFile == "file") {
        levelPath = dir + "/launcher.debug";
        QFile file(levelPath);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
    }

    const QString logPath = dir + "/launcher.log";
    // The "no level file" row passes an empty level path.
    QCOMPARE(LogSetup(File, local(logPath), local(levelPath), 50, 1), 0);
    QList<int> actual;
    for (const QString &category : Categories)
        actual << threshold(category);
    QCOMPARE(actual, expected);
    // Set-up says nothing about its level file, good or bad.
    QVERIFY(readAll(logPath).isEmpty());
    // A category that no file names keeps the default 4.
    QCOMPARE(threshold("some_other_debug"), 4);
}

void TestDebugLog::disabledStatementEvaluatesNothing_data()
{
    QTest::addColumn<QByteArray>("levels");
    QTest::addColumn<bool>("failSetup");
    QTest::addColumn<int>("level");
    QTest::addColumn<bool>("written");

    // With the default threshold of 4, the levels 7 and 5 are skipped and the level 4 line is
    // written.
    QTest::newRow("debug at the default threshold") << QByteArray() << false << 7 << false;
    QTest::newRow("note at the default threshold") << QByteArray() << false << 5 << false;
    QTest::newRow("warning at the default threshold") << QByteArray() << false << 4 << true;
    QTest::newRow("debug enabled by the level file")
        << QByteArray("launcher_debug=7\n") << false << 7 << true;
    QTest::newRow("error in a silenced category") << QByteArray("launcher_debug=0\n") << false << 3 << false;
    // After a failed set-up even errors are off.
    QTest::newRow("error after a failed set-up") << QByteArray() << true << 3 << false;
}

void TestDebugLog::disabledStatementEvaluatesNothing()
{
    QFETCH(QByteArray, levels);
    QFETCH(bool, failSetup);
    QFETCH(int, level);
    QFETCH(bool, written);

    resetThresholds();
    const QString dir = freshDir("disabled");
    const QString levelPath = dir + "/launcher.debug";
    QFile levelFile(levelPath);
    QVERIFY(levelFile.open(QIODevice::WriteOnly));
    levelFile.write(levels);
    levelFile.close();
    const QString logPath = dir + "/launcher.log";
    if (failSetup)
        QCOMPARE(LogSetup(File, local(dir + "/no/such/folder/launcher.log"), local(levelPath), 50, 1), -1);
    else
        QCOMPARE(LogSetup(File, local(logPath), local(levelPath), 50, 1), 0);

    int evaluations = 0;
    switch (level) {
    case LOG_LEVEL_ERROR:
        LOG_ERROR("launcher_debug", "value %d", ++evaluations);
        break;
    case LOG_LEVEL_WARNING:
        LOG_WARNING("launcher_debug", "value %d", ++evaluations);
        break;
    case LOG_LEVEL_NOTE:
        LOG_NOTE("launcher_debug", "value %d", ++evaluations);
        break;
    // Any other level, 7 in the rows, logs at debug.
    default:
        LOG_DEBUG("launcher_debug", "value %d", ++evaluations);
        break;
    }
    // ++evaluations runs once when the statement is enabled and never otherwise, so the macro must
    // check the threshold before evaluating its arguments.
    QCOMPARE(evaluations, written ? 1 : 0);
    QCOMPARE(readAll(logPath).endsWith(": value 1\n"), written);
}

void TestDebugLog::lineFormat()
{
    resetThresholds();
    const QString dir = freshDir("format");
    const QString levelPath = dir + "/launcher.debug";
    QFile levelFile(levelPath);
    QVERIFY(levelFile.open(QIODevice::WriteOnly));
    levelFile.write("launcher_debug=7\n");
    levelFile.close();
    const QString logPath = dir + "/launcher.log";
    QCOMPARE(LogSetup(File, local(logPath), local(levelPath), 50, 1), 0);

    // Whole seconds from time(), the log's own clock: that clock is the coarse one and may lag
    // the precise clock a tick behind, so a bound taken with milliseconds from the precise one
    // can pass a stamp written just before a second boundary.
    const QDateTime before = QDateTime::fromSecsSinceEpoch(std::time(nullptr) - 1);
    QList<int> lines;
    // clang-format off
    lines << __LINE__; LOG_ERROR("launcher_debug", "message %s", "one");
    lines << __LINE__; LOG_WARNING("launcher_debug", "message %s", "two");
    lines << __LINE__; LOG_NOTE("launcher_debug", "message %s", "three");
    lines << __LINE__; LOG_INFO("launcher_debug", "message %s", "four");
    lines << __LINE__; LOG_DEBUG("launcher_debug", "message without arguments");
    // clang-format on
    const QDateTime after = QDateTime::fromSecsSinceEpoch(std::time(nullptr) + 1);

    const QStringList written = QString::fromUtf8(readAll(logPath)).split('\n');
    QCOMPARE(written.size(), 6);  // five lines and the empty rest after the last line end
    QVERIFY(written.last().isEmpty());

    // The groups are the stamp, the process id and thread id (each padded), the level tag, the
    // source path, the source line and the message.
    const QRegularExpression pattern(
        "^(\\S+) \\(( *\\d+):( *\\d+)\\) \\[(\\w+)\\] (\\S+)\\((\\d+)\\): (.*)$");
    const QStringList tags { "ERROR", "WARNING", "NOTE", "INFO", "DEBUG" };
    const QStringList texts { "message one", "message two", "message three", "message four",
        "message without arguments" };
    // The thread id is pthread_self() modulo 100000, computed here the same way; for example
    // 140234567891 gives 67891.
    const int tid = static_cast<int>(static_cast<unsigned long>(pthread_self()) % 100000UL);
    for (int i = 0; i < 5; ++i) {
        const QRegularExpressionMatch match = pattern.match(written[i]);
        QVERIFY2(match.hasMatch(), qPrintable(written[i]));
        const QDateTime stamp = QDateTime::fromString(match.captured(1), "yyyy-MM-ddTHH:mm:ss");
        QVERIFY2(stamp >= before && stamp <= after, qPrintable(match.captured(1)));
        // A width of at least 5 shows the space padding, which trimmed() removes before toInt.
        QVERIFY(match.captured(2).size() >= 5 && match.captured(3).size() >= 5);
        QCOMPARE(match.captured(2).trimmed().toInt(), static_cast<int>(getpid()));
        QCOMPARE(match.captured(3).trimmed().toInt(), tid);
        QCOMPARE(match.captured(4), tags[i]);
        // Relative to the source root: the build machine's folders never show in a log.
        QCOMPARE(match.captured(5), QString("tests/support/tst_debug_log.cpp"));
        QCOMPARE(match.captured(6).toInt(), lines[i]);
        QCOMPARE(match.captured(7), texts[i]);
    }
}

void TestDebugLog::logFileShapes_data()
{
    QTest::addColumn<QString>("shape");
    QTest::addColumn<int>("expectedErrno");

    // An expected errno of 0 means set-up must succeed. A FIFO without a reader must fail with
    // ENXIO, the errno POSIX gives a non-blocking write open of such a FIFO; a FIFO with a reader
    // must fail with EINVAL.
    QTest::newRow("fifo") << "fifo" << ENXIO;
    QTest::newRow("fifo with a reader") << "read fifo" << EINVAL;
    QTest::newRow("folder") << "folder" << EISDIR;
    QTest::newRow("link to /dev/null") << "null" << 0;
    QTest::newRow("link to a regular file") << "link" << 0;
    QTest::newRow("regular file") << "file" << 0;
}

// A FIFO in the log file's place would hold the open until something reads it, and with a reader
// every line until it reads; it is refused at once and says why. A link to /dev/null silences the
// log as its user meant.
void TestDebugLog::logFileShapes()
{
    QFETCH(QString, shape);
    QFETCH(int, expectedErrno);

    resetThresholds();
    const QString dir = freshDir("shapes");
    const QString logPath = dir + "/launcher.log";
    const QString target = dir + "/elsewhere.log";
    const QByteArray native = QFile::encodeName(logPath);
    int reader = -1;
    if (shape.endsWith("fifo")) {
        QCOMPARE(::mkfifo(native.constData(), 0600), 0);
        if (shape == "read fifo")
            QVERIFY((reader = ::open(native.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) >= 0);
    } else if (shape == "folder") {
        QVERIFY(QDir().mkdir(logPath));
    } else if (shape == "null") {
        QVERIFY(QFile::link("/dev/null", logPath));
    } else if (shape == "link") {
        QVERIFY(writeFile(target, "earlier\n") && QFile::link(target, logPath));
    } else {
        QVERIFY(writeFile(logPath, "earlier\n"));
    }

    // errno is cleared before set-up and saved right after it, before close() on the reader can
    // change it.
    errno = 0;
    const int rc = LogSetup(File, local(logPath), std::string(), 50, 1);
    const int error = errno;
    if (reader >= 0)
        ::close(reader);
    if (expectedErrno != 0) {
        QCOMPARE(rc, -1);
        QCOMPARE(error, expectedErrno);
        // A refused log file leaves every level off, errors included.
        QVERIFY(!LogEnabled(LOG_LEVEL_ERROR, "launcher_debug"));
        return;
    }
    QCOMPARE(rc, 0);
    LOG_ERROR("launcher_debug", "appended");
    // Nothing can be read back from /dev/null.
    if (shape == "null")
        return;
    const QByteArray text = readAll(shape == "link" ? target : logPath);
    // The earlier text is kept, so the log appends rather than truncates, and writes through a
    // link to its target.
    QVERIFY2(text.startsWith("earlier\n") && text.endsWith(": appended\n"), text.constData());
}

void TestDebugLog::streamModes_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("toStdout");

    QTest::newRow("mode 1: standard output") << int(Stdout) << true;
    QTest::newRow("mode 2: standard error") << int(Stderr) << false;
}

void TestDebugLog::streamModes()
{
    QFETCH(int, mode);
    QFETCH(bool, toStdout);

    resetThresholds();
    const QString out = home.filePath("mode.out");
    const QString err = home.filePath("mode.err");
    int setup = -1;
    int line = 0;
    {
        FdCapture captureOut(STDOUT_FILENO, out);
        FdCapture captureErr(STDERR_FILENO, err);
        // With empty paths no level file applies, so the default 4 lets the warning through and
        // drops the note.
        setup = LogSetup(mode, "", "", 50, 1);
        // clang-format off
        line = __LINE__; LOG_WARNING("service_debug", "stream line %d", mode);
        // clang-format on
        LOG_NOTE("service_debug", "below the threshold");
    }
    QCOMPARE(setup, 0);
    const QByteArray expected = readAll(toStdout ? out : err);
    QVERIFY(readAll(toStdout ? err : out).isEmpty());
    QVERIFY2(StampPattern.match(QString::fromUtf8(expected)).hasMatch(), expected.constData());
    QVERIFY2(expected.endsWith("] tests/support/tst_debug_log.cpp(" + QByteArray::number(line)
                 + "): stream line " + QByteArray::number(mode) + "\n"),
        expected.constData());
    // Exactly one line: the note below the threshold is absent.
    QCOMPARE(expected.count('\n'), 1);
}

void TestDebugLog::writeStream_data()
{
    QTest::addColumn<int>("errnoValue");
    QTest::addColumn<uint>("flags");
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QString>("streamAfter");

    const QByteArray noEntry = std::strerror(ENOENT);
    // kLogStreamErrno adds ", err=N:" and the strerror text when errno is nonzero, and
    // kLogStreamNewline adds the line end. Afterwards the stream keeps ", err=2:" but neither the
    // text nor the line end.
    QTest::newRow("errno 0 appends nothing")
        << 0 << uint(kLogStreamErrno | kLogStreamNewline) << QByteArray("open failed\n") << "open failed";
    QTest::newRow("errno 2 appends number and text")
        << ENOENT << uint(kLogStreamErrno | kLogStreamNewline) << "open failed, err=2:" + noEntry + "\n"
        << "open failed, err=2:";
    QTest::newRow("errno 2 without the errno flag")
        << ENOENT << uint(kLogStreamNewline) << QByteArray("open failed\n") << "open failed";
    QTest::newRow("no line end without the newline flag")
        << ENOENT << uint(kLogStreamErrno) << "open failed, err=2:" + noEntry << "open failed, err=2:";
}

void TestDebugLog::writeStream()
{
    QFETCH(int, errnoValue);
    QFETCH(uint, flags);
    QFETCH(QByteArray, line);
    QFETCH(QString, streamAfter);

    resetThresholds();
    const QString logPath = freshDir("stream") + "/launcher.log";
    QCOMPARE(LogSetup(File, local(logPath), "", 50, 1), 0);

    std::stringstream message;
    message << "open failed";
    errno = errnoValue;
    LogWriteStream(LOG_LEVEL_ERROR, "launcher_debug", message, flags);
    const int errnoAfter = errno;

    // LogWriteStream leaves errno as it found it.
    QCOMPARE(errnoAfter, errnoValue);
    QCOMPARE(QString::fromStdString(message.str()), streamAfter);
    const QByteArray written = readAll(logPath);
    QVERIFY2(StampPattern.match(QString::fromUtf8(written)).hasMatch(), written.constData());
    // Stream writes carry the stamp but no process, level or source header: the message follows
    // the StampLength characters directly.
    QCOMPARE(written.mid(StampLength), line);
}

void TestDebugLog::syslogMode()
{
    const QString levelPath = freshDir("syslog") + "/launcher.debug";
    QFile levelFile(levelPath);
    QVERIFY(levelFile.open(QIODevice::WriteOnly));
    levelFile.write("launcher_debug=7\n");
    levelFile.close();

    QProcess probe;
    // syslog-probe must sit next to this test binary; it gets the level file that turns on debug
    // for launcher_debug.
    probe.start(QCoreApplication::applicationDirPath() + "/syslog-probe", { levelPath });
    QVERIFY(probe.waitForFinished(30000));
    // Exit code 77 from the probe means it could not make a mount namespace.
    if (probe.exitCode() == 77)
        QSKIP("no private mount namespace for a system log socket");
    QVERIFY2(probe.exitStatus() == QProcess::NormalExit && probe.exitCode() == 0,
        probe.readAllStandardError().constData());

    const QStringList messages
        = QString::fromUtf8(probe.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    // Two messages, debug and error; the note in service_debug is below the default threshold.
    QCOMPARE(messages.size(), 2);
    const QStringList endings { "[DEBUG] tests/support/syslog-probe.cpp(", "): debug line 7",
        "[ERROR] tests/support/syslog-probe.cpp(", "): error line 3" };
    const QRegularExpression ownStamp("\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2} ");
    for (int i = 0; i < 2; ++i) {
        // Facility user (8) with priority error (3), whatever the statement's level.
        QVERIFY2(messages[i].startsWith("<11>"), qPrintable(messages[i]));
        QVERIFY2(messages[i].contains(endings[2 * i]) && messages[i].endsWith(endings[2 * i + 1]),
            qPrintable(messages[i]));
        // System log messages carry no stamp of the log's own.
        QVERIFY2(!ownStamp.match(messages[i]).hasMatch(), qPrintable(messages[i]));
    }
}

void TestDebugLog::oversizedLiveFileRotatesAfterFirstLine()
{
    resetThresholds();
    const QString dir = freshDir("oversized");
    const QString live = dir + "/launcher.log";
    // The 6 MiB live file is over the limit, so the first line is appended and the file is then
    // rotated: _0 holds 6 MiB plus that line, and the new live file is empty.
    QVERIFY(presize(live, SixMiB));
    QCOMPARE(LogSetup(File, local(live), "", 50, 1), 0);

    LOG_ERROR("launcher_debug", "first line");
    QCOMPARE(QFileInfo(live).size(), 0);
    const QByteArray tail = readTail(live + "_0", 200);
    QVERIFY2(tail.endsWith("): first line\n"), tail.constData());
    // The hole ends with a zero byte just before the line, so the line length is everything after
    // the last NUL: a 200-byte tail with a NUL at 139 gives 60.
    const qint64 lineLength = tail.size() - tail.lastIndexOf('\0') - 1;
    QCOMPARE(QFileInfo(live + "_0").size(), SixMiB + lineLength);

    LOG_ERROR("launcher_debug", "second line");
    const QByteArray next = readAll(live);
    QVERIFY2(next.endsWith("): second line\n") && next.count('\n') == 1, next.constData());
    // The second line lands in the new live file without a further rotation.
    QVERIFY(!QFileInfo::exists(live + "_1"));
}

void TestDebugLog::rotationBoundary_data()
{
    QTest::addColumn<int>("overshoot");
    QTest::addColumn<bool>("rotates");

    // Rotation happens only when a write takes the file past the limit; ending exactly on it does
    // not rotate.
    QTest::newRow("line ending exactly at 5 MiB stays") << 0 << false;
    QTest::newRow("line ending one byte past 5 MiB rotates") << 1 << true;
}

void TestDebugLog::rotationBoundary()
{
    QFETCH(int, overshoot);
    QFETCH(bool, rotates);

    resetThresholds();
    const QString dir = freshDir("boundary");
    const QString live = dir + "/launcher.log";
    const QByteArray text = "boundary line\n";
    // LogWrite adds only the stamp to the text: 20 + 14 = 34 bytes, so presizing to the limit
    // minus 34 ends the line exactly at the limit, or one byte past it with an overshoot of 1.
    const qint64 lineLength = StampLength + text.size();
    QVERIFY(presize(live, kLogRotateBytes - lineLength + overshoot));
    QCOMPARE(LogSetup(File, local(live), "", 50, 1), 0);

    LogWrite(LOG_LEVEL_ERROR, "launcher_debug", "%s", text.constData());
    const QString holder = rotates ? live + "_0" : live;
    QCOMPARE(QFileInfo(holder).size(), kLogRotateBytes + overshoot);
    QVERIFY(readTail(holder, text.size()) == text);
    QCOMPARE(QFileInfo::exists(live + "_0"), rotates);
    if (rotates) {
        QCOMPARE(QFileInfo(live).size(), 0);
        LogWrite(LOG_LEVEL_ERROR, "launcher_debug", "%s", "next line\n");
        QCOMPARE(readAll(live).mid(StampLength), QByteArray("next line\n"));
    }
}

void TestDebugLog::rotationKeepsFiles_data()
{
    QTest::addColumn<int>("maxFiles");
    QTest::addColumn<int>("rotations");
    QTest::addColumn<int>("kept");

    // The expected kept count is maxFiles minus one but never below one: 50 keeps 49, 3 keeps 2,
    // and both 1 and 0 keep 1.
    QTest::newRow("50 files, 60 rotations") << 50 << 60 << 49;
    QTest::newRow("3 files, 5 rotations") << 3 << 5 << 2;
    QTest::newRow("1 file keeps one rotated") << 1 << 3 << 1;
    QTest::newRow("0 files keeps one rotated") << 0 << 3 << 1;
}

void TestDebugLog::rotationKeepsFiles()
{
    QFETCH(int, maxFiles);
    QFETCH(int, rotations);
    QFETCH(int, kept);

    resetThresholds();
    const QString dir = freshDir("keep");
    const QString live = dir + "/launcher.log";
    // Each round starts from an oversized live file, so every first line rotates.
    for (int round = 0; round < rotations; ++round) {
        QVERIFY(presize(live, SixMiB));
        // Each round sets up again, so the oversized live file rotates at its first line.
        QCOMPARE(LogSetup(File, local(live), "", maxFiles, 1), 0);
        LogWrite(LOG_LEVEL_ERROR, "launcher_debug", "round %d\n", round);
        QCOMPARE(QFileInfo(live).size(), 0);
    }

    QStringList expected { "launcher.log" };
    for (int n = 0; n < kept; ++n)
        expected << QString("launcher.log_%1").arg(n);
    // Folders are listed too, so a stray folder would also fail the comparison.
    QStringList actual = QDir(dir).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot);
    std::sort(expected.begin(), expected.end());
    std::sort(actual.begin(), actual.end());
    QCOMPARE(actual, expected);

    // Number 0 is the newest.
    for (int n = 0; n < kept; ++n) {
        // Each rotation shifts the older files up by one: with 5 rotations, _0 ends in "round 4"
        // and _1 in "round 3".
        const QByteArray want = "round " + QByteArray::number(rotations - 1 - n) + "\n";
        QCOMPARE(readTail(QString("%1_%2").arg(live).arg(n), want.size()), want);
    }
}

void TestDebugLog::failedRotationKeepsLogging()
{
    resetThresholds();
    const QString dir = freshDir("blocked");
    const QString live = dir + "/launcher.log";
    // A non-empty folder in the place of rotated file 0 can be neither removed nor replaced.
    QVERIFY(QDir().mkpath(live + "_0/occupied"));
    QVERIFY(presize(live, SixMiB));
    QCOMPARE(LogSetup(File, local(live), "", 1, 1), 0);

    // This line crosses the limit, but the rotation fails; both lines stay in the live file, in
    // order.
    LOG_ERROR("launcher_debug", "crosses the limit");
    LOG_ERROR("launcher_debug", "after the failed rotation");
    const QByteArray tail = readTail(live, 400);
    QVERIFY2(tail.contains("): crosses the limit\n"), tail.constData());
    QVERIFY2(tail.endsWith("): after the failed rotation\n"), tail.constData());
    QVERIFY(QFileInfo(live + "_0").isDir());
}

void TestDebugLog::refusedLineGoesToStandardError_data()
{
    QTest::addColumn<bool>("fullFileSystem");  // else a device that refuses every write

    QTest::newRow("/dev/full") << false;
    QTest::newRow("full file system, then room again") << true;
}

void TestDebugLog::refusedLineGoesToStandardError()
{
    QFETCH(bool, fullFileSystem);
    resetThresholds();
    QString live = QStringLiteral("/dev/full");
    const QString dir = freshDir("full");
    QString filler;
    if (fullFileSystem) {
        if (!ownMounts)
            QSKIP("mounting a small tmpfs needs root");
        // The 64 KiB tmpfs covers the fresh folder only inside this process's mount namespace.
        QVERIFY(::mount("tarnwell-test", QFile::encodeName(dir).constData(), "tmpfs", 0, "size=64k") == 0);
        live = dir + "/launcher.log";
        filler = dir + "/filler";
    }
    // The destructor detaches the mount on every exit from the test, including an early return
    // from a failed QVERIFY.
    struct Unmount {
        QString path;
        bool active;
        ~Unmount()
        {
            if (active)
                ::umount2(QFile::encodeName(path).constData(), MNT_DETACH);
        }
    } unmount { dir, fullFileSystem };
    // Set-up opens the log file on the tmpfs while there is still room for it.
    QCOMPARE(LogSetup(File, local(live), "", 50, 1), 0);
    if (fullFileSystem) {
        // Every block taken: the empty log file cannot grow by a byte.
        QFile fill(filler);
        QVERIFY(fill.open(QIODevice::WriteOnly));
        const QByteArray chunk(4096, 'x');
        // Writes 4 KiB chunks until a write or flush falls short, which means the tmpfs is full.
        while (fill.write(chunk) == chunk.size() && fill.flush()) { }
        fill.close();
    }

    const QString err = home.filePath("refused.err");
    int line = 0;
    {
        FdCapture captureErr(STDERR_FILENO, err);
        // clang-format off
        line = __LINE__; LOG_ERROR("service_debug", "refused line %d", 7);
        // clang-format on
    }
    const QByteArray refused = readAll(err);
    QVERIFY2(StampPattern.match(QString::fromUtf8(refused)).hasMatch(), refused.constData());
    // The refused line appears on standard error whole, in the same format as a file line.
    QVERIFY2(QRegularExpression("^\\S+ \\( *\\d+: *\\d+\\) \\[ERROR\\] tests/support/tst_debug_log.cpp\\("
                 + QString::number(line) + "\\): refused line 7\\n$")
                 .match(QString::fromUtf8(refused))
                 .hasMatch(),
        refused.constData());
    if (!fullFileSystem)
        return;
    // The refused line left no partial bytes in the file.
    QCOMPARE(QFileInfo(live).size(), 0);

    // With room again the file takes the next line, and only that one.
    QVERIFY(QFile::remove(filler));
    {
        FdCapture captureErr(STDERR_FILENO, err);
        LOG_ERROR("service_debug", "written line");
    }
    // Once there is room again, nothing more goes to standard error.
    QVERIFY2(readAll(err).isEmpty(), readAll(err).constData());
    const QByteArray written = readAll(live);
    QVERIFY2(written.endsWith("): written line\n") && written.count('\n') == 1, written.constData());
}

void TestDebugLog::concurrentWritersKeepLinesWhole()
{
    resetThresholds();
    const QString dir = freshDir("threads");
    const QString live = dir + "/launcher.log";
    // Close enough to the limit that a rotation happens while the writers run.
    const qint64 start = kLogRotateBytes - 50000;
    QVERIFY(presize(live, start));
    QCOMPARE(LogSetup(File, local(live), "", 50, 1), 0);

    constexpr int Writers = 4;
    constexpr int LinesEach = 2000;
    // Long lines, so that the writers take the log through a few more rotations.
    const std::string padding(1500, '.');
    std::vector<std::thread> threads;
    for (int w = 0; w < Writers; ++w) {
        // Each thread writes its own numbered lines into the one shared log at the same time as
        // the others.
        threads.emplace_back([w, &padding] {
            for (int i = 0; i < LinesEach; ++i)
                LOG_ERROR("file_op_debug", "writer %d line %d %s", w, i, padding.c_str());
        });
    }
    for (std::thread &thread : threads)
        thread.join();

    // Oldest first: the highest rotated number (the presized file, read past its hole) down to 0,
    // then the live file.
    int oldest = 0;
    // Finds the highest rotated number, which is the presized file.
    while (QFileInfo::exists(QString("%1_%2").arg(live).arg(oldest + 1)))
        ++oldest;
    // At least three rotated files, so several rotations happened while the threads were writing.
    QVERIFY(oldest >= 2);
    QByteArray text;
    for (int n = oldest; n >= 0; --n) {
        QFile rotated(QString("%1_%2").arg(live).arg(n));
        QVERIFY(rotated.open(QIODevice::ReadOnly));
        if (n == oldest)
            QVERIFY(rotated.seek(start));
        text += rotated.readAll();
    }
    text += readAll(live);

    const QRegularExpression pattern(
        "^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2} \\( *\\d+: *\\d+\\) \\[ERROR\\] "
        "tests/support/tst_debug_log.cpp\\(\\d+\\): writer (\\d) line (\\d+) \\.{1500}$");
    QSet<QString> seen;
    const QList<QByteArray> lines = text.split('\n');
    QVERIFY(lines.last().isEmpty());
    for (int i = 0; i < lines.size() - 1; ++i) {
        const QRegularExpressionMatch match = pattern.match(QString::fromUtf8(lines[i]));
        QVERIFY2(match.hasMatch(), lines[i].constData());
        seen.insert(match.captured(1) + "/" + match.captured(2));
    }
    // Every line matched, the count is exact and every pair is distinct, so no line was lost,
    // duplicated or split across a rotation.
    QCOMPARE(lines.size() - 1, Writers * LinesEach);
    QCOMPARE(seen.size(), Writers * LinesEach);
}

QTEST_GUILESS_MAIN(TestDebugLog)
#include "tst_debug_log.moc"
