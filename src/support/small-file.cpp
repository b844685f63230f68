#include "support/small-file.h"

#include "support/unique-fd.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int Fail(std::string *why, const std::string &reason, int err)
{
    if (why)
        *why = reason;
    errno = err;
    return -1;
}

}  // namespace

int ReadSmallFile(const std::string &path, std::string &content, std::string *why, size_t limit)
{
    if (path.empty())
        return Fail(why, "empty path", EINVAL);
    // O_NONBLOCK: opening a named pipe would wait for a writer that never comes. It changes nothing
    // for the regular files that are read below.
    UniqueFd fd;
    do {
        fd.reset(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    } while (!fd.valid() && errno == EINTR);
    if (!fd.valid()) {
        const int err = errno;
        return Fail(why, std::strerror(err), err);
    }

    // The status of what was opened, after the open: a name checked first could be replaced in between.
    struct stat st {
    };
    if (::fstat(fd.get(), &st) != 0) {
        const int err = errno;
        return Fail(why, std::strerror(err), err);
    }
    if (!S_ISREG(st.st_mode))
        return Fail(why, "not a regular file", EINVAL);
    if (st.st_size < 0 || static_cast<unsigned long long>(st.st_size) > limit)
        return Fail(why, "larger than " + std::to_string(limit) + " bytes", EFBIG);

    // Read up to one byte past the limit, so that a file that grew since fstat is refused too.
    std::string data(limit + 1, '\0');
    size_t got = 0;
    while (got < data.size()) {
        const ssize_t n = ::read(fd.get(), &data[got], data.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int err = errno;
            return Fail(why, std::strerror(err), err);
        }
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    fd.reset();
    if (got > limit)
        return Fail(why, "larger than " + std::to_string(limit) + " bytes", EFBIG);
    data.resize(got);
    content.swap(data);
    return 0;
}
