#pragma once

// Reading of the small text files that the launcher takes from places it does not control: version
// records, the client's pid file, the log level file.

#include <cstddef>
#include <string>

// Larger than any of those files can sensibly be; whatever is larger is not one of them.
constexpr size_t kSmallFileLimit = 64 * 1024;

// A file read whole, or why it was not.
struct SmallFile {
    std::string content;
    // 0, or the errno value of the failure: ENOENT for a missing file, EINVAL for one that is no
    // regular file, EFBIG for one larger than the limit.
    int error = 0;
    // A short reason for the log; empty when the file was read.
    std::string why;

    bool ok() const { return error == 0; }
};

// Reads the whole file; on failure errno is set to the result's error as well. Never blocks: only a
// regular file of at most limit bytes is read, so a named pipe, a device or a folder in its place is
// refused, not waited for.
[[nodiscard]] SmallFile readSmallFile(const std::string &path, size_t limit = kSmallFileLimit);
