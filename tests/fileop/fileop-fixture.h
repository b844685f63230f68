#pragma once

// A per-test sandbox for the file operations: a temporary folder that is also HOME, and the log
// writing every file_op_debug line into a file beside it, so that tests can assert the exact lines.

#include "common/files.h"
#include "common/log-capture.h"

#include <QStringList>
#include <QTemporaryDir>

#include <cstring>
#include <memory>
#include <string>

#include <sys/stat.h>

class FileOpSandbox
{
public:
    // base: the folder to create the sandbox in; empty for the system's temporary folder.
    explicit FileOpSandbox(const QString &base = QString())
        : dir(base.isEmpty() ? std::make_unique<QTemporaryDir>()
                             : std::make_unique<QTemporaryDir>(base + "/fileop-XXXXXX"))
    {
        if (!dir->isValid())
            return;
        qputenv("HOME", dir->path().toUtf8());
        root = dir->path().toStdString() + "/work";
        mkdir(root.c_str(), 0755);
        log = std::make_unique<LogCapture>("file_op_debug = 7\n", dir->path() + "/log");
    }

    bool isValid() const { return dir->isValid() && log && log->isValid(); }

    // The folder the tests work in (the log and level file live beside it, not inside).
    std::string path(const std::string &relative = std::string()) const
    {
        return relative.empty() ? root : root + "/" + relative;
    }

    // Every line of the log as written.
    QStringList logLines() const
    {
        QStringList lines;
        for (const LogLine &line : log->lines())
            lines << (line.level.isEmpty() ? line.message : line.level + " " + line.message);
        return lines;
    }

    // Whether the log holds the line "... [LEVEL] src/fileop/file-op.cpp(N): message".
    bool hasLine(const char *level, const std::string &message) const
    {
        return log->hasLine(level, "src/fileop/file-op.cpp", QString::fromStdString(message));
    }

private:
    std::unique_ptr<QTemporaryDir> dir;
    std::string root;
    // Declared after dir: the log is handed back before its folder goes.
    std::unique_ptr<LogCapture> log;
};

inline std::string ErrorText(int err)
{
    return strerror(err);
}
