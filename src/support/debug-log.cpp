#include "support/debug-log.h"

#include "support/key-value-file.h"
#include "support/open-file.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace {

constexpr int kDefaultThreshold = 4;

struct LogState {
    bool enabled = true;
    LogConfig config;  // mode 1 with the stream set to standard error until the first set-up
    std::map<std::string, int, std::less<>> category_levels;
    FILE *out = stderr;
    std::string current_file;
    // 64 bits: a live file left over at more than 2 GiB must still count as over the limit.
    std::int64_t bytes_in_file = 0;
    bool locking = false;
    std::mutex mutex;
};

// Built on first use so that a statement in another file's static initialiser finds a usable log.
LogState &logState()
{
    static LogState state;
    return state;
}

int thresholdOf(const LogState &state, std::string_view category)
{
    const auto it = state.category_levels.find(category);
    return it == state.category_levels.end() ? kDefaultThreshold : it->second;
}

// The local time of this second, "%Y-%m-%dT%H:%M:%S ". Formatting the time costs more than
// printing the line, and a burst of lines shares one second: each thread keeps its last stamp.
const char *timestamp()
{
    thread_local std::time_t stampedSecond = -1;
    thread_local char stamp[64];
    const std::time_t now = std::time(nullptr);
    if (now != stampedSecond) {
        std::tm local {};
        // localtime_r: the GUI and worker threads stamp lines concurrently in the unlocked modes.
        if (localtime_r(&now, &local) && std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S ", &local) > 0)
            stampedSecond = now;
        else
            stamp[0] = '\0';
    }
    return stamp;
}

// Timestamp and text, flushed at once. Returns the bytes written, or -1 if printing failed.
int emitTimestamped(FILE *out, const char *format, va_list args) __attribute__((format(printf, 2, 0)));
int emitTimestamped(FILE *out, const char *format, va_list args)
{
    const char *stamp = timestamp();
    // Holding the stream keeps another thread's line from landing between stamp and text in the
    // modes that take no log mutex.
    flockfile(out);
    const int stampCount = fputs_unlocked(stamp, out) < 0 ? -1 : static_cast<int>(std::strlen(stamp));
    const int textCount = std::vfprintf(out, format, args);
    // The line reaches the file only here: a full disk shows up as a failed flush.
    const int flushed = std::fflush(out);
    funlockfile(out);
    if (stampCount < 0 || textCount < 0 || flushed != 0)
        return -1;
    return stampCount + textCount;
}

int emitTimestamped(FILE *out, const char *format, ...) __attribute__((format(printf, 2, 3)));
int emitTimestamped(FILE *out, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    const int count = emitTimestamped(out, format, args);
    va_end(args);
    return count;
}

// Appends to a regular file, or to a character device such as /dev/null that a user may link the
// log to. A FIFO is refused even with a reader at its other end, which could stall every line. Sets
// errno on failure (EINVAL for a FIFO, socket or block device).
FILE *openLogStream(const std::string &path)
{
    OpenedFile log = openWithoutBlocking(
        path.c_str(), O_WRONLY | O_APPEND | O_CREAT, FileKinds::RegularOrCharDevice, 0666);
    if (!log.ok()) {
        // What cannot even be examined is refused as unusable, like a file of the wrong kind.
        if (log.failure == OpenedFile::Failure::Status)
            errno = EINVAL;
        return nullptr;
    }
    FILE *file = ::fdopen(log.fd.get(), "a");
    if (!file) {
        const int error = errno;
        log.fd.reset();
        errno = error;
        return nullptr;
    }
    (void)log.fd.release();
    return file;
}

std::string rotatedName(const std::string &live, int number)
{
    return live + "_" + std::to_string(number);
}

// Runs under the log mutex. When the live file cannot be moved aside it is reopened and kept:
// losing every later line, errors included, would be worse than a live file past the limit, and
// the next rotation is tried after another full file. Only a live file that cannot be reopened
// leaves the log without a stream.
void rotate(LogState &state)
{
    const std::string &live = state.current_file;
    // A count below 2 keeps just rotated file 0.
    const int count = std::max(state.config.max_files, 1);
    for (int n = count - 2; n >= 0; --n)
        std::rename(rotatedName(live, n).c_str(), rotatedName(live, n + 1).c_str());
    std::remove(rotatedName(live, count - 1).c_str());

    std::fclose(state.out);
    state.out = nullptr;
    std::rename(live.c_str(), rotatedName(live, 0).c_str());
    state.out = openLogStream(live);
}

void loadThresholds(LogState &state, const std::string &levelFile)
{
    KeyValueFile levels;
    // A missing or malformed level file is not worth a line: the defaults are the answer.
    (void)levels.Load(levelFile);
    for (const auto &[category, text] : levels.entries) {
        // Stream extraction: "7" -> 7, "7x" -> 7, anything not starting with a number -> 0,
        // which silences the category.
        int threshold = 0;
        std::istringstream in(text);
        in >> threshold;
        state.category_levels[category] = threshold;
    }
}

}  // namespace

int LogSetup(
    int mode, const std::string &log_file, const std::string &level_file, int max_files, int lock_level)
{
    LogState &state = logState();

    state.enabled = false;
    if (state.config.mode == File && state.out)
        std::fclose(state.out);
    state.out = nullptr;
    state.locking = false;

    state.config.mode = mode;
    state.config.log_file = log_file;
    state.config.level_file = level_file;
    state.config.max_files = max_files;
    state.config.lock_level = mode == File ? lock_level : 0;
    state.current_file = log_file;
    state.bytes_in_file = 0;
    state.locking = state.config.lock_level > 0;

    state.category_levels["default_component"] = kDefaultThreshold;
    if (!level_file.empty())
        loadThresholds(state, level_file);

    switch (mode) {
    case Syslog:
        state.current_file.clear();
        break;
    case Stdout:
        state.out = stdout;
        state.current_file.clear();
        break;
    case Stderr:
        state.out = stderr;
        state.current_file.clear();
        break;
    case File: {
        if (state.current_file.empty())
            return -1;
        FILE *file = openLogStream(state.current_file);
        if (!file)
            return -1;
        state.out = file;
        struct stat info = {};
        if (stat(state.current_file.c_str(), &info) == 0) {
            state.bytes_in_file = info.st_size;
        } else {
            const int error = errno;
            emitTimestamped(
                file, "stat(%s): %s (%d)\n", state.current_file.c_str(), std::strerror(error), error);
        }
        break;
    }
    default:
        return -1;
    }

    state.enabled = true;
    return 0;
}

bool LogEnabled(int level, std::string_view category)
{
    const LogState &state = logState();
    return state.enabled && level <= thresholdOf(state, category);
}

void LogWriteV(int level, const char *category, const char *format, va_list args)
{
    LogState &state = logState();
    if (!category || !state.enabled || level > thresholdOf(state, category))
        return;

    // Callers often report errno right after logging; the log must not be what changes it.
    const int savedErrno = errno;

    if (state.config.mode == Syslog) {
        vsyslog(LOG_ERR, format, args);
        errno = savedErrno;
        return;
    }

    std::unique_lock<std::mutex> lock(state.mutex, std::defer_lock);
    if (state.locking)
        lock.lock();

    // Checked under the lock: a rotation in another thread may have just closed the stream.
    if (state.out) {
        va_list again;
        va_copy(again, args);
        const int count = emitTimestamped(state.out, format, args);
        if (state.config.mode == File && count < 0) {
            // A line the file refuses (full disk, I/O error) is not lost: standard error of an
            // autostarted program reaches the session's journal. The stream is cleared so that the
            // file gets the next line once there is room again.
            std::clearerr(state.out);
            emitTimestamped(stderr, format, again);
        }
        va_end(again);
        if (state.config.mode == File && count >= 0) {
            state.bytes_in_file += count;
            // Tested after the write, so the line that crosses the limit still ends the old file.
            if (state.bytes_in_file > kLogRotateBytes) {
                rotate(state);
                state.bytes_in_file = 0;
            }
        }
    }
    errno = savedErrno;
}

void LogWrite(int level, const std::string &category, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    LogWriteV(level, category.c_str(), format, args);
    va_end(args);
}

void LogWriteStream(int level, const std::string &category, std::stringstream &message, unsigned flags)
{
    const int error = errno;
    const bool newline = (flags & kLogStreamNewline) != 0;
    if ((flags & kLogStreamErrno) && error != 0) {
        message << ", err=" << error << ":";
        // The error text is taken now rather than through "%m" at print time, when the timestamp
        // and locking calls may already have replaced errno.
        char buffer[256];
        const char *errorText = strerror_r(error, buffer, sizeof buffer);
        const std::string text = message.str();
        LogWrite(level, category, newline ? "%s%s\n" : "%s%s", text.c_str(), errorText);
    } else {
        const std::string text = message.str();
        LogWrite(level, category, newline ? "%s\n" : "%s", text.c_str());
    }
    errno = error;
}
