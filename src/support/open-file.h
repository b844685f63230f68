#pragma once

#include "support/unique-fd.h"

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>

// The kinds of file that a caller takes; anything else in the file's place is refused.
enum class FileKinds {
    Regular,
    // A log linked to /dev/null.
    RegularOrCharDevice,
    // The source of a copy: something with an end to read to.
    RegularOrFolder,
};

// A descriptor from openWithoutBlocking and the status of what it refers to.
struct OpenedFile {
    // The step that refused the file; errno holds its error (EINVAL for a file of another kind).
    enum class Failure { None, Open, Status, Kind };

    UniqueFd fd;
    struct stat status {};
    Failure failure = Failure::None;

    bool ok() const { return failure == Failure::None; }
};

// The status-and-kind step of openWithoutBlocking alone, for a descriptor opened another way (a
// file just created). The descriptor is closed unless the result is ok.
[[nodiscard]] inline OpenedFile examineOpened(UniqueFd fd, FileKinds kinds)
{
    OpenedFile file;
    if (::fstat(fd.get(), &file.status) != 0) {
        const int err = errno;
        fd.reset();
        errno = err;
        file.failure = OpenedFile::Failure::Status;
        return file;
    }
    const mode_t mode = file.status.st_mode;
    const bool taken = S_ISREG(mode) || (kinds == FileKinds::RegularOrCharDevice && S_ISCHR(mode))
        || (kinds == FileKinds::RegularOrFolder && S_ISDIR(mode));
    if (!taken) {
        fd.reset();
        errno = EINVAL;
        file.failure = OpenedFile::Failure::Kind;
        return file;
    }
    file.fd = std::move(fd);
    return file;
}

// Opens a file that lies where the launcher does not control what it finds (the user's home, the
// installation, a lock folder): name relative to the folder descriptor at, or AT_FDCWD for a path.
// O_NONBLOCK: opening a named pipe would otherwise wait for a writer (or reader) that may never come,
// holding the launcher and with it the login; it changes nothing for the regular files that are
// read or written afterwards. The kind is judged by the status of what was opened, after the open:
// a name checked first could be replaced in between. O_NOCTTY and O_CLOEXEC: no terminal becomes the
// launcher's, and the client started later inherits nothing.
[[nodiscard]] inline OpenedFile openWithoutBlocking(
    int at, const char *name, int flags, FileKinds kinds, mode_t mode = 0)
{
    UniqueFd fd(static_cast<int>(
        TEMP_FAILURE_RETRY(::openat(at, name, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode))));
    if (!fd.valid()) {
        OpenedFile failed;
        failed.failure = OpenedFile::Failure::Open;
        return failed;
    }
    return examineOpened(std::move(fd), kinds);
}

[[nodiscard]] inline OpenedFile openWithoutBlocking(
    const char *path, int flags, FileKinds kinds, mode_t mode = 0)
{
    return openWithoutBlocking(AT_FDCWD, path, flags, kinds, mode);
}
