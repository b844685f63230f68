/*
 * Points the project's debug log at a file in a folder the capture owns or is given, then parses
 * that file's text back into level, source and message. A capture writes the level file, sets the
 * log up, and can mark an offset; lines and hasLine read only what came after the last mark. The
 * file-scope pointer names the latest capture, so only it returns the log to standard error.
 */
#include "common/log-capture.h"

#include "support/debug-log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

QList<LogLine> readLog(const QString &file, qint64 from)
{
    QFile log(file);
    // A missing file or a failed seek gives an empty list, the same as a log with nothing new.
    if (!log.open(QIODevice::ReadOnly) || !log.seek(from))
        return {};
    return parseLog(log.readAll());
}

QList<LogLine> parseLog(const QByteArray &text)
{
    // Not anchored at the start, so the time and ids before the level are skipped: "... [DEBUG]
    // copy.cpp(41): done" gives DEBUG, copy.cpp and done.
    static const QRegularExpression shape(QStringLiteral(R"(\[([A-Z]+)\] (\S+)\(\d+\): (.*)$)"));
    QList<LogLine> lines;
    const QList<QByteArray> raw = text.split('\n');
    for (const QByteArray &bytes : raw) {
        // This also drops the empty piece after the final newline.
        if (bytes.isEmpty())
            continue;
        const QString line = QString::fromUtf8(bytes);
        const QRegularExpressionMatch match = shape.match(line);
        if (match.hasMatch())
            lines.append({ match.captured(1), match.captured(2), match.captured(3) });
        else
            lines.append({ QString(), QString(), line });
    }
    return lines;
}

QStringList logMessages(const QList<LogLine> &lines, const QString &source)
{
    QStringList messages;
    for (const LogLine &line : lines) {
        // Lines that did not match the shape have an empty level and are left out.
        if (!line.level.isEmpty() && (source.isEmpty() || line.source == source))
            messages << line.level + " " + line.message;
    }
    return messages;
}

QStringList messagesAt(const QList<LogLine> &lines, const QString &level)
{
    QStringList messages;
    for (const LogLine &line : lines) {
        if (line.level == level)
            messages << line.message;
    }
    return messages;
}

namespace {
// The capture that set up the log last: only it may hand the log back to standard error.
const LogCapture *active = nullptr;
}  // namespace

LogCapture::LogCapture(const QByteArray &levels, const QString &where)
{
    if (where.isEmpty()) {
        own = std::make_unique<QTemporaryDir>();
        folder = own->path();
        if (!own->isValid())
            return;
    } else {
        folder = where;
        if (!QDir().mkpath(folder))
            return;
    }
    QFile level(levelFile());
    if (!level.open(QIODevice::WriteOnly | QIODevice::Truncate) || level.write(levels) != levels.size())
        return;
    level.close();
    // Only a successful set-up makes this capture the one its destructor may undo.
    valid = LogSetup(File, logFile().toStdString(), levelFile().toStdString(), 50, 1) == 0;
    if (valid)
        active = this;
}

LogCapture::~LogCapture()
{
    if (active != this)
        return;
    // Standard error needs no file: this set-up cannot fail.
    (void)LogSetup(Stderr, std::string(), std::string(), 50, 0);
    // Captures still alive from before this one stay inactive, so their destructors leave standard
    // error alone.
    active = nullptr;
}

void LogCapture::mark()
{
    // A log not yet written has size 0, so lines then reads from the start.
    start = QFileInfo(logFile()).size();
}

QList<LogLine> LogCapture::lines() const
{
    return readLog(logFile(), start);
}

bool LogCapture::hasLine(const QString &level, const QString &source, const QString &message) const
{
    const QList<LogLine> all = lines();
    for (const LogLine &line : all) {
        if (line.level == level && line.source == source && line.message == message)
            return true;
    }
    return false;
}
