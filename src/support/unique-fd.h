#pragma once

// The resource kit: UniqueFd here, UniqueDir and openFolder in unique-dir.h, openWithoutBlocking in
// open-file.h, UniqueHandle (a C library's handle) in unique-handle.h. A system call that a signal
// can interrupt is retried with glibc's TEMP_FAILURE_RETRY from <unistd.h>, everywhere; close is not
// retried (on Linux the descriptor is gone either way).

#include <unistd.h>

// Owns one file descriptor and closes it on every way out. Header-only, so that the platform
// library can use it without linking the static support library.
class UniqueFd
{
public:
    explicit UniqueFd(int owned = -1)
        : fd(owned)
    {
    }
    ~UniqueFd() { reset(); }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    UniqueFd(UniqueFd &&other) noexcept
        : fd(other.release())
    {
    }
    UniqueFd &operator=(UniqueFd &&other) noexcept
    {
        reset(other.release());
        return *this;
    }

    int get() const { return fd; }
    bool valid() const { return fd >= 0; }
    [[nodiscard]] int release()
    {
        const int kept = fd;
        fd = -1;
        return kept;
    }
    // Where the result of close matters (it reports lost writes), call ::close(release()) instead.
    void reset(int other = -1)
    {
        if (fd >= 0)
            ::close(fd);
        fd = other;
    }

private:
    int fd;
};
