#pragma once

#include "support/unique-fd.h"

#include <cerrno>

#include <dirent.h>
#include <fcntl.h>

// Whether the last component of a path may be a symbolic link to the folder.
enum class FolderLinks { Follow, DoNotFollow };

// Opens name (relative to the folder descriptor at; AT_FDCWD for a path as it stands) as a folder, for
// reading its entries, flushing it or opening names inside it. Invalid, with errno set, when it is no
// folder or cannot be opened.
[[nodiscard]] inline UniqueFd openFolder(int at, const char *name, FolderLinks links = FolderLinks::Follow)
{
    const int flags
        = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (links == FolderLinks::DoNotFollow ? O_NOFOLLOW : 0);
    return UniqueFd(static_cast<int>(TEMP_FAILURE_RETRY(::openat(at, name, flags))));
}

[[nodiscard]] inline UniqueFd openFolder(const char *path, FolderLinks links = FolderLinks::Follow)
{
    return openFolder(AT_FDCWD, path, links);
}

// Owns one directory stream and closes it on every way out. Header-only, as UniqueFd is.
class UniqueDir
{
public:
    UniqueDir() = default;
    explicit UniqueDir(DIR *owned)
        : stream(owned)
    {
    }
    ~UniqueDir() { reset(); }
    UniqueDir(const UniqueDir &) = delete;
    UniqueDir &operator=(const UniqueDir &) = delete;
    UniqueDir(UniqueDir &&other) noexcept
        : stream(other.stream)
    {
        other.stream = nullptr;
    }
    UniqueDir &operator=(UniqueDir &&other) noexcept
    {
        if (this != &other) {
            reset(other.stream);
            other.stream = nullptr;
        }
        return *this;
    }

    // The stream of a folder by its path; invalid, with errno set, when it cannot be opened.
    [[nodiscard]] static UniqueDir open(const char *path) { return UniqueDir(::opendir(path)); }
    // The stream of an open folder, which takes the descriptor over; invalid, with errno set, when no
    // stream can be made (the descriptor is closed then too).
    [[nodiscard]] static UniqueDir adopt(UniqueFd folder)
    {
        if (!folder.valid())
            return UniqueDir();
        DIR *const opened = ::fdopendir(folder.get());
        if (!opened) {
            const int err = errno;
            folder.reset();
            errno = err;
            return UniqueDir();
        }
        (void)folder.release();
        return UniqueDir(opened);
    }

    DIR *get() const { return stream; }
    bool valid() const { return stream != nullptr; }
    // The stream's own descriptor, for the *at calls on names inside the folder.
    int fd() const { return ::dirfd(stream); }

    enum class Dots { Skip, Include };
    // The next entry. nullptr at the end and on a failed read, which errno tells apart: 0 at the end.
    // A failed read taken for the end would pass a walk as complete with entries missing.
    const struct dirent *next(Dots dots = Dots::Skip)
    {
        for (;;) {
            errno = 0;
            const struct dirent *entry = ::readdir(stream);
            if (!entry || dots == Dots::Include || !isDotOrDotDot(entry->d_name))
                return entry;
        }
    }

    static bool isDotOrDotDot(const char *name)
    {
        return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
    }

    void reset(DIR *other = nullptr)
    {
        if (stream)
            ::closedir(stream);
        stream = other;
    }

private:
    DIR *stream = nullptr;
};
