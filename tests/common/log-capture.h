#pragma once

// The debug log written into a file of the test's own, with chosen thresholds, and read back as parsed
// lines so that tests can assert the exact messages.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

// One line "<time> (<ids>) [LEVEL] <source>(<line>): <message>"; a line of another shape has an empty
// level and its whole text as message.
struct LogLine {
    QString level;
    QString source;
    QString message;
};

// The lines of a log's text.
QList<LogLine> parseLog(const QByteArray &text);
// The lines of a log file from byte offset `from` on.
QList<LogLine> readLog(const QString &file, qint64 from = 0);

// "LEVEL message" for every line of `lines` written from `source` (every line if empty).
QStringList logMessages(const QList<LogLine> &lines, const QString &source = QString());
// The messages of the lines of one level.
QStringList messagesAt(const QList<LogLine> &lines, const QString &level);

class LogCapture
{
public:
    // levels: the level file's text, e.g. "service_debug=7\n". folder: where the log and the level file
    // live; a temporary folder of its own when empty.
    explicit LogCapture(const QByteArray &levels, const QString &folder = QString());
    // Back to standard error, so that no log file stays open in a folder about to be removed (unless a
    // later capture took the log over).
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    bool isValid() const { return valid; }
    QString logFile() const { return folder + "/launcher.log"; }
    QString levelFile() const { return folder + "/launcher.debug"; }

    // Later reads start at the end of what the log holds now.
    void mark();
    // The lines written since the last mark.
    QList<LogLine> lines() const;
    // Their "LEVEL message" texts, of one source file if given.
    QStringList messages(const QString &source = QString()) const { return logMessages(lines(), source); }
    // Whether a line of that level from that source carries exactly that message.
    bool hasLine(const QString &level, const QString &source, const QString &message) const;

private:
    std::unique_ptr<QTemporaryDir> own;
    QString folder;
    qint64 start = 0;
    bool valid = false;
};
