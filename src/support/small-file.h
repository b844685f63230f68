#pragma once

// Reading of the small text files that the launcher takes from places it does not control: version
// records, the client's pid file, the log level file.

#include <cstddef>
#include <string>

// Larger than any of those files can sensibly be; whatever is larger is not one of them.
constexpr size_t kSmallFileLimit = 64 * 1024;

// Reads the whole file into content. 0 on success; -1 otherwise, with errno kept (ENOENT for a missing
// file) and why set to a short reason. Never blocks: only a regular file of at most limit bytes is
// read, so a named pipe, a device or a folder in its place is refused, not waited for.
[[nodiscard]] int ReadSmallFile(const std::string &path, std::string &content, std::string *why = nullptr,
    size_t limit = kSmallFileLimit);
