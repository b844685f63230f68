#pragma once

// Reader for line-oriented key=value files (the log level file, the client's pid file).

#include <map>
#include <string>

class KeyValueFile
{
public:
    KeyValueFile() = default;

    // Adds the file's pairs to entries. 0 when every line was accepted or ignored; -1 for an empty
    // path, a file that cannot be read (or is no regular file, or is larger than kSmallFileLimit), or
    // a syntax error (which empties entries).
    [[nodiscard]] int Load(const std::string &path);

    // 0: a pair (key and value set); 1: nothing on the line; 2: syntax error. Writes terminators
    // into line.
    [[nodiscard]] int ParseLine(char *line, std::string &key, std::string &value) const;

    std::string &operator[](const std::string &key) { return entries[key]; }
    void Clear() { entries.clear(); }

    std::map<std::string, std::string> entries;
    bool keep_quotes = false;
};
