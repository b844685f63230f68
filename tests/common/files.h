#pragma once

// Small file helpers that every suite needs: whole-file reads and writes, modes, times, test bytes.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <string>

#include <sys/types.h>

// What readAll gives for a file it cannot read when the caller asks to tell that from an empty file.
extern const QByteArray kUnreadable;

// The whole file, or ifUnreadable.
QByteArray readAll(const QString &path, const QByteArray &ifUnreadable = QByteArray());
QByteArray readAll(const std::string &path, const QByteArray &ifUnreadable = QByteArray());

// Writes the file whole, making its folders first, and gives it exactly `mode` whatever the umask.
[[nodiscard]] bool writeFile(const QString &path, const QByteArray &bytes, int mode = 0644);
[[nodiscard]] bool writeFile(const std::string &path, const QByteArray &bytes, int mode = 0644);

// The permission bits of an entry itself (a link is not followed), or -1.
int fileMode(const QString &path);
int fileMode(const std::string &path);

// Sets access and modification time of the entry itself (a link is not followed).
[[nodiscard]] bool setMtime(const std::string &path, time_t seconds);

// Bytes that differ at every position, so that a dropped or repeated block shows.
QByteArray patternBytes(int size);

// Builds what a row names inside root. Entries: "d:x" folder, "f:x" file of 5 bytes, "l:x>target"
// symbolic link with that text, "p:x" named pipe, "s:x" socket node.
[[nodiscard]] bool prepareEntries(const std::string &root, const QStringList &entries);

// The INFO version record of a client package with this build number.
QByteArray infoText(const QString &build, int major = 3, int minor = 1, int overlay = 7);
