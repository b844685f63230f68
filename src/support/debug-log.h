#pragma once

// Process-wide leveled, per-category debug log with size rotation.
//
// Levels follow the syslog priorities. A statement is written when the log is enabled and its
// level is at most the threshold of its category (4 for any category the level file does not name).

#include "support/log-category.h"

#include <cstdarg>
#include <sstream>
#include <string>
#include <string_view>

#include <pthread.h>
#include <unistd.h>

enum LogLevel {
    LOG_LEVEL_ERROR = 3,
    LOG_LEVEL_WARNING = 4,
    LOG_LEVEL_NOTE = 5,
    LOG_LEVEL_INFO = 6,
    LOG_LEVEL_DEBUG = 7,
};

enum LogMode {
    Syslog = 0,
    Stdout = 1,
    Stderr = 2,
    File = 3,
};

struct LogConfig {
    int mode = Stdout;
    std::string log_file;
    std::string level_file;
    int max_files = 50;
    int lock_level = 1;
};

// Flags of LogWriteStream.
constexpr unsigned kLogStreamNewline = 2;
constexpr unsigned kLogStreamErrno = 4;

// Live file size after which the next write rotates.
constexpr long kLogRotateBytes = 0x500000;

// Applies a new set-up; 0 on success, -1 for an unknown mode or a log file that cannot be opened or
// is neither a regular file nor a character device (errno says why, EINVAL for the latter; the log
// then stays off). Thresholds read from a level file stay for later set-ups.
[[nodiscard]] int LogSetup(
    int mode, const std::string &log_file, const std::string &level_file, int max_files, int lock_level);

// Whether a statement of this level and category would be written. Takes no lock and allocates
// nothing: the category literal of a statement is looked up as it stands.
bool LogEnabled(int level, std::string_view category);

void LogWrite(int level, const std::string &category, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
void LogWriteV(int level, const char *category, const char *format, va_list args)
    __attribute__((format(printf, 3, 0)));
// Writes the stream's text. kLogStreamErrno: a nonzero errno on entry appends ", err=<errno>:" to
// the stream and the system's text for that error to the line. kLogStreamNewline: ends the line.
void LogWriteStream(int level, const std::string &category, std::stringstream &message, unsigned flags);

// The one shape of every logging statement: the level test first, so that a disabled statement
// evaluates neither its arguments nor the process and thread ids. __FILE__ is relative to the
// source root (the build maps the prefix away).
#define TW_LOG(level, tag, category, fmt, ...)                                                               \
    do {                                                                                                     \
        if (LogEnabled((level), (category)))                                                                 \
            LogWrite((level), (category), "(%5d:%5d) [" tag "] " __FILE__ "(%d): " fmt "\n",                 \
                static_cast<int>(getpid()),                                                                  \
                static_cast<int>(static_cast<unsigned long>(pthread_self()) % 100000UL), __LINE__,           \
                ##__VA_ARGS__);                                                                              \
    } while (0)

#define LOG_ERROR(category, fmt, ...) TW_LOG(LOG_LEVEL_ERROR, "ERROR", category, fmt, ##__VA_ARGS__)
#define LOG_WARNING(category, fmt, ...) TW_LOG(LOG_LEVEL_WARNING, "WARNING", category, fmt, ##__VA_ARGS__)
#define LOG_NOTE(category, fmt, ...) TW_LOG(LOG_LEVEL_NOTE, "NOTE", category, fmt, ##__VA_ARGS__)
#define LOG_INFO(category, fmt, ...) TW_LOG(LOG_LEVEL_INFO, "INFO", category, fmt, ##__VA_ARGS__)
#define LOG_DEBUG(category, fmt, ...) TW_LOG(LOG_LEVEL_DEBUG, "DEBUG", category, fmt, ##__VA_ARGS__)
