/*
 * Reads a file whole, but only if it is a regular file no larger than limit. openWithoutBlocking
 * decides the kind. The fstat size is tested before any read. The read then goes one byte past
 * limit, to catch growth after fstat. Every failure goes through refused, which fills error and
 * why and sets errno, so callers can use either one.
 */
#include "support/small-file.h"

#include "support/open-file.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

SmallFile refused(const std::string &why, int err)
{
    SmallFile file;
    file.error = err;
    file.why = why;
    // Set after the fields are filled, so errno on return equals file.error.
    errno = err;
    return file;
}

}  // namespace

SmallFile readSmallFile(const std::string &path, size_t limit)
{
    if (path.empty())
        return refused("empty path", EINVAL);
    OpenedFile file = openWithoutBlocking(path.c_str(), O_RDONLY, FileKinds::Regular);
    if (!file.ok()) {
        const int err = errno;
        return refused(
            file.failure == OpenedFile::Failure::Kind ? "not a regular file" : std::strerror(err), err);
    }
    // Refused before reading. With the default limit of 65536, a 70000-byte file returns EFBIG at
    // once.
    if (file.status.st_size < 0 || static_cast<unsigned long long>(file.status.st_size) > limit)
        return refused("larger than " + std::to_string(limit) + " bytes", EFBIG);

    // Read up to one byte past the limit, so that a file that grew since fstat is refused too.
    SmallFile read;
    std::string &data = read.content;
    // The loop stops at end of file (n == 0) or when all limit + 1 bytes are in. A file that grew
    // from 65536 to 70000 bytes fills the buffer, got becomes 65537, and it is refused below.
    data.assign(limit + 1, '\0');
    size_t got = 0;
    while (got < data.size()) {
        const ssize_t n = TEMP_FAILURE_RETRY(::read(file.fd.get(), &data[got], data.size() - got));
        if (n < 0) {
            const int err = errno;
            return refused(std::strerror(err), err);
        }
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    // The descriptor is closed before the last size test; every earlier return closes it through
    // UniqueFd.
    file.fd.reset();
    if (got > limit)
        return refused("larger than " + std::to_string(limit) + " bytes", EFBIG);
    data.resize(got);
    return read;
}
