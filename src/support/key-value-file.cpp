#include "support/key-value-file.h"

#include "support/small-file.h"

#include <algorithm>
#include <cstring>

namespace {

// Classes are decided on unsigned bytes so that UTF-8 bytes count as value characters.
bool isBlank(unsigned char c)
{
    return (c >= 9 && c <= 13) || c == ' ';
}

bool isKeyChar(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '.'
        || c == '_';
}

bool isValueChar(unsigned char c)
{
    return c >= 32 && c != 127;
}

unsigned char byteAt(const char *p)
{
    return static_cast<unsigned char>(*p);
}

char *skipBlanks(char *p)
{
    while (isBlank(byteAt(p)))
        ++p;
    return p;
}

// Big enough for any line a person writes into these files; longer lines arrive in pieces.
constexpr int kLineBufferSize = 8192;

}  // namespace

int KeyValueFile::Load(const std::string &path)
{
    if (path.empty())
        return -1;
    // Read whole, and only when it is a small regular file: the parse below works on the bytes.
    const SmallFile file = readSmallFile(path);
    if (!file.ok())
        return -1;
    const std::string &content = file.content;

    int result = 0;
    char line[kLineBufferSize];
    std::string key;
    std::string value;
    // Pieces as fgets would return them: up to and including a line feed, at most one byte short of
    // the buffer, so that an overlong line arrives in pieces.
    size_t pos = 0;
    while (pos < content.size()) {
        size_t length = std::min(content.size() - pos, sizeof line - 1);
        const void *feed = std::memchr(content.data() + pos, '\n', length);
        if (feed)
            length = static_cast<size_t>(static_cast<const char *>(feed) - (content.data() + pos)) + 1;
        std::memcpy(line, content.data() + pos, length);
        line[length] = '\0';
        pos += length;

        const int parsed = ParseLine(line, key, value);
        if (parsed == 0) {
            entries[key] = value;
        } else if (parsed == 2) {
            // Half a file is worse than none: a caller must not act on the pairs before the fault.
            Clear();
            result = -1;
            break;
        }
    }
    return result;
}

int KeyValueFile::ParseLine(char *line, std::string &key, std::string &value) const
{
    char *p = skipBlanks(line);
    char *const keyStart = p;
    while (isKeyChar(byteAt(p)))
        ++p;
    char *const keyEnd = p;

    // Tested before the blanks after the key are skipped: a lone key on a final line without its
    // line feed is ignored, while the same key followed by a line feed is an error.
    if (*p == '#' || *p == '\0')
        return 1;

    p = skipBlanks(p);
    if (*p != '=')
        return 2;
    p = skipBlanks(p + 1);
    if (*p == '\0')
        return 2;

    char closing = ' ';
    bool quoted = false;
    if (*p == '"' || *p == '\'') {
        closing = *p;
        quoted = true;
        ++p;
    }

    char *const valueStart = p;
    while (isValueChar(byteAt(p)) && *p != closing)
        ++p;
    char *const valueEnd = p;

    if (quoted) {
        if (*p != closing)
            return 2;
        ++p;
    }

    p = skipBlanks(p);
    if (*p != '\0' && *p != '#')
        return 2;

    *keyEnd = '\0';
    *valueEnd = '\0';
    key = keyStart;
    if (keep_quotes && quoted)
        value = std::string(1, closing) + valueStart + closing;
    else
        value = valueStart;
    return 0;
}
