/*
 * Stands in for libc's file, folder and removal calls: each wrapper looks up the next definition
 * of its own name and either passes the call through or fails it as the global faults asks. Tests
 * set fields of faults, and reset puts everything back to pass-through. Source and destination are
 * told apart by the path that /proc/self/fd gives for a descriptor, and counters record how the
 * code under test called each function. Folder listings can be served sorted from a per-stream
 * cache, which closedir drops. Opens of a chosen path run a hook once, on a chosen call.
 */
#include "common/fault-interposer.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

Faults faults;

void Faults::reset()
{
    // Each fail-at index is -1, which no call count (starting at 0 and only growing) ever equals.
    // hookAt 1 makes the hook run on the first matching open.
    armed = false;
    src.clear();
    dst.clear();
    readFailAt = writeFailAt = rangeFailAt = -1;
    rangeErrno = rangeCalls = 0;
    readsBeforeFailure = 0;
    failFolderRead = false;
    readErrno = writeErrno = fsyncErrno = closeErrno = syncfsErrno = folderFsyncErrno = 0;
    shortWrites = reportUntyped = sortedEntries = false;
    readCalls = writeCalls = srcCloses = dstCloses = dstFsyncs = 0;
    untypedReported = syncfsCalls = fileFsyncCalls = 0;
    requested.clear();
    got.clear();
    failWritesTo.clear();
    failRemovalsUnder.clear();
    unlinkErrno = 0;
    failFlockUnder.clear();
    flockErrno = 0;
    hookPath.clear();
    hookAt = 1;
    hookCalls = 0;
    hook = nullptr;
}

namespace {

template <typename F> F Next(const char *name)
{
    // RTLD_NEXT finds the definition that follows this object in lookup order, which is the one
    // these wrappers shadow. Each wrapper keeps it in a static, so the lookup is done once.
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// The path an open descriptor names, or an empty string.
std::string PathOf(int fd)
{
    char link[64];
    char target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    // readlink does not add a terminating NUL, so the string is built from the returned length.
    // Failure or an empty result gives "".
    const ssize_t n = readlink(link, target, sizeof target);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

bool FdIs(int fd, const std::string &path)
{
    // An empty path never matches, so an unset src or dst matches no descriptor, even one whose
    // path could not be read.
    return !path.empty() && PathOf(fd) == path;
}

bool NamedForFailure(int fd)
{
    // Descriptors 0 to 2 are never failed, and this check ignores armed. The file name only has to
    // start with failWritesTo: "out" fails writes to "/tmp/output.txt".
    if (faults.failWritesTo.empty() || fd <= 2)
        return false;
    const std::string path = PathOf(fd);
    const size_t slash = path.rfind('/');
    return slash != std::string::npos
        && path.compare(slash + 1, faults.failWritesTo.size(), faults.failWritesTo) == 0;
}

bool ReadFails()
{
    if (!faults.failFolderRead)
        return false;
    // A one-shot failure: with readsBeforeFailure 2, the first two entries come back and the third
    // read returns null with EIO. Readdir callers can tell this apart from the end of the folder
    // only by errno.
    if (faults.readsBeforeFailure > 0) {
        --faults.readsBeforeFailure;
        return false;
    }
    faults.failFolderRead = false;
    errno = EIO;
    return true;
}

// Whether path lies below the folder named for failing removals (a relative path never does).
bool RemovalFails(const char *path)
{
    const std::string &folder = faults.failRemovalsUnder;
    // The path must continue with '/' after the folder, so neither the folder itself nor "/a/bc"
    // under "/a/b" fails. The errno used is unlinkErrno as set.
    if (folder.empty() || !path || path[0] != '/' || std::strncmp(path, folder.c_str(), folder.size()) != 0
        || path[folder.size()] != '/') {
        return false;
    }
    errno = faults.unlinkErrno;
    return true;
}

bool RemovalFailsAt(int dirFd, const char *name)
{
    if (faults.failRemovalsUnder.empty() || !name)
        return false;
    // Absolute names and names relative to the working folder are checked as given. Other names
    // are resolved through the folder descriptor's path.
    if (name[0] == '/' || dirFd == AT_FDCWD)
        return RemovalFails(name);
    return RemovalFails((PathOf(dirFd) + "/" + name).c_str());
}

// The mode that open takes only along with O_CREAT or O_TMPFILE.
mode_t ModeArgument(int flags, va_list args)
{
    // The mode comes through varargs promoted to int. Without those flags, 0 is passed on.
    return (flags & (O_CREAT | O_TMPFILE)) ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

void RunHook(const char *path)
{
    // hookCalls counts only opens of hookPath, so with hookAt 2 the hook runs on the second such
    // open and never again. It runs before the real open, so it can change the file first.
    if (faults.hookPath.empty() || faults.hookPath != path || ++faults.hookCalls != faults.hookAt)
        return;
    if (faults.hook)
        faults.hook();
}

struct SortedStream {
    std::vector<dirent64> entries;
    size_t next = 0;
};
std::mutex streamsMutex;
std::map<DIR *, SortedStream> streams;

template <typename Entry> Entry *Adjust(Entry *entry)
{
    // DT_UNKNOWN makes readers find the entry's type some other way, and untypedReported counts
    // how often that was asked of them.
    if (entry && faults.reportUntyped) {
        entry->d_type = DT_UNKNOWN;
        ++faults.untypedReported;
    }
    return entry;
}

dirent64 *NextSorted(DIR *dir, dirent64 *(*real)(DIR *))
{
    std::lock_guard<std::mutex> lock(streamsMutex);
    auto found = streams.find(dir);
    if (found == streams.end()) {
        SortedStream stream;
        // The first call drains the real stream, copying each entry because the real call may
        // reuse its buffer. The copies are sorted by byte order of name and then handed out one by
        // one. Returned pointers stay valid because the vector no longer grows.
        while (dirent64 *entry = real(dir)) {
            dirent64 copy {};
            copy.d_ino = entry->d_ino;
            copy.d_off = entry->d_off;
            copy.d_reclen = entry->d_reclen;
            copy.d_type = entry->d_type;
            std::snprintf(copy.d_name, sizeof(copy.d_name), "%s", entry->d_name);
            stream.entries.push_back(copy);
        }
        std::sort(stream.entries.begin(), stream.entries.end(),
            [](const dirent64 &a, const dirent64 &b) { return std::strcmp(a.d_name, b.d_name) < 0; });
        found = streams.emplace(dir, std::move(stream)).first;
    }
    SortedStream &stream = found->second;
    return stream.next < stream.entries.size() ? &stream.entries[stream.next++] : nullptr;
}

}  // namespace

extern "C" {

ssize_t read(int fd, void *buffer, size_t count)
{
    static const auto real = Next<ssize_t (*)(int, void *, size_t)>("read");
    if (!faults.armed || !FdIs(fd, faults.src))
        return real(fd, buffer, count);
    // With readFailAt 0, the first read of src fails. A failed call is left out of requested and
    // got.
    if (faults.readCalls++ == faults.readFailAt) {
        errno = faults.readErrno;
        return -1;
    }
    const ssize_t n = real(fd, buffer, count);
    faults.requested.push_back(count);
    faults.got.push_back(n);
    return n;
}

ssize_t write(int fd, const void *buffer, size_t count)
{
    static const auto real = Next<ssize_t (*)(int, const void *, size_t)>("write");
    // Checked before armed, so a named file fails even when the faults are disarmed.
    if (NamedForFailure(fd)) {
        errno = EIO;
        return -1;
    }
    if (!faults.armed || !FdIs(fd, faults.dst))
        return real(fd, buffer, count);
    if (faults.writeCalls++ == faults.writeFailAt) {
        // A writeErrno of 0 makes that call report 0 bytes written instead of an error.
        if (faults.writeErrno == 0)
            return 0;
        errno = faults.writeErrno;
        return -1;
    }
    if (faults.shortWrites && count > 1)
        count = (count + 1) / 2;
    return real(fd, buffer, count);
}

ssize_t copy_file_range(int in, off64_t *inOffset, int out, off64_t *outOffset, size_t count, unsigned flags)
{
    static const auto real
        = Next<ssize_t (*)(int, off64_t *, int, off64_t *, size_t, unsigned)>("copy_file_range");
    if (NamedForFailure(out)) {
        errno = EIO;
        return -1;
    }
    if (faults.armed && FdIs(in, faults.src) && FdIs(out, faults.dst)
        && faults.rangeCalls++ == faults.rangeFailAt) {
        errno = faults.rangeErrno;
        return -1;
    }
    return real(in, inOffset, out, outOffset, count, flags);
}

int fsync(int fd)
{
    static const auto real = Next<int (*)(int)>("fsync");
    struct stat st {};
    // A failing fstat counts the descriptor as a file. Folder failures and the file count ignore
    // armed.
    const bool folder = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    if (!folder)
        ++faults.fileFsyncCalls;
    if (folder && faults.folderFsyncErrno != 0) {
        errno = faults.folderFsyncErrno;
        return -1;
    }
    if (!faults.armed || !FdIs(fd, faults.dst))
        return real(fd);
    ++faults.dstFsyncs;
    if (faults.fsyncErrno != 0) {
        errno = faults.fsyncErrno;
        return -1;
    }
    return real(fd);
}

int close(int fd)
{
    static const auto real = Next<int (*)(int)>("close");
    if (!faults.armed)
        return real(fd);
    // Paths are read before the real close, while /proc still lists the descriptor.
    const bool isSrc = FdIs(fd, faults.src);
    const bool isDst = FdIs(fd, faults.dst);
    faults.srcCloses += isSrc;
    faults.dstCloses += isDst;
    // The descriptor is always released, and the injected error is reported only after that.
    const int rc = real(fd);
    if (isDst && faults.closeErrno != 0) {
        errno = faults.closeErrno;
        return -1;
    }
    return rc;
}

int syncfs(int fd)
{
    static const auto real = Next<int (*)(int)>("syncfs");
    // Counted and failed whether or not faults is armed.
    ++faults.syncfsCalls;
    if (faults.syncfsErrno != 0) {
        errno = faults.syncfsErrno;
        return -1;
    }
    return real(fd);
}

struct dirent64 *readdir64(DIR *dir)
{
    static const auto real = Next<dirent64 *(*)(DIR *)>("readdir64");
    // The failure takes the place of an entry rather than skipping one.
    if (ReadFails())
        return nullptr;
    return Adjust(faults.sortedEntries ? NextSorted(dir, real) : real(dir));
}

struct dirent *readdir(DIR *dir)
{
    static const auto real = Next<dirent *(*)(DIR *)>("readdir");
    if (ReadFails())
        return nullptr;
    if (faults.sortedEntries) {
        static_assert(sizeof(dirent) == sizeof(dirent64), "one layout for both entry kinds");
        // Treating the real readdir as the dirent64 version is sound only because the
        // static_assert holds.
        return Adjust(
            reinterpret_cast<dirent *>(NextSorted(dir, reinterpret_cast<dirent64 *(*)(DIR *)>(real))));
    }
    return Adjust(real(dir));
}

DIR *opendir(const char *name)
{
    static const auto real = Next<DIR *(*)(const char *)>("opendir");
    RunHook(name);
    return real(name);
}

int open(const char *path, int flags, ...)
{
    static const auto real = Next<int (*)(const char *, int, ...)>("open");
    va_list args;
    va_start(args, flags);
    const mode_t mode = ModeArgument(flags, args);
    va_end(args);
    RunHook(path);
    // A mode is always passed on, 0 when the call had none.
    return real(path, flags, mode);
}

// The same call on 64-bit systems, under the name that large-file code uses.
int open64(const char *path, int flags, ...) __attribute__((alias("open")));

// The kit's opens (folders, files opened without blocking) name their file relative to a folder.
int openat(int dirFd, const char *name, int flags, ...)
{
    static const auto real = Next<int (*)(int, const char *, int, ...)>("openat");
    va_list args;
    va_start(args, flags);
    const mode_t mode = ModeArgument(flags, args);
    va_end(args);
    // The hook path is built the same way as for removals, so a relative name matches through its
    // folder's path.
    RunHook(name[0] == '/' || dirFd == AT_FDCWD ? name : (PathOf(dirFd) + "/" + name).c_str());
    return real(dirFd, name, flags, mode);
}

int openat64(int dirFd, const char *name, int flags, ...) __attribute__((alias("openat")));

int flock(int fd, int operation)
{
    static const auto real = Next<int (*)(int, int)>("flock");
    const std::string &folder = faults.failFlockUnder;
    if (!folder.empty()) {
        const std::string path = PathOf(fd);
        // Unlike removals, the folder itself matches here, as well as anything below it.
        if (path.compare(0, folder.size(), folder) == 0
            && (path.size() == folder.size() || path[folder.size()] == '/')) {
            errno = faults.flockErrno;
            return -1;
        }
    }
    return real(fd, operation);
}

int unlink(const char *path)
{
    static const auto real = Next<int (*)(const char *)>("unlink");
    // RemovalFails has already set errno when it answers true.
    return RemovalFails(path) ? -1 : real(path);
}

int unlinkat(int dirFd, const char *name, int flags)
{
    static const auto real = Next<int (*)(int, const char *, int)>("unlinkat");
    return RemovalFailsAt(dirFd, name) ? -1 : real(dirFd, name, flags);
}

int rmdir(const char *path)
{
    static const auto real = Next<int (*)(const char *)>("rmdir");
    return RemovalFails(path) ? -1 : real(path);
}

int closedir(DIR *dir)
{
    static const auto real = Next<int (*)(DIR *)>("closedir");
    {
        std::lock_guard<std::mutex> lock(streamsMutex);
        // The cache is dropped before the real close, so a later stream that gets the same DIR
        // address starts fresh.
        streams.erase(dir);
    }
    return real(dir);
}

}  // extern "C"
