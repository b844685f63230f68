#include "fileop/file-op.h"

#include "support/debug-log.h"
#include "support/open-file.h"
#include "support/small-file.h"
#include "support/unique-dir.h"
#include "support/unique-fd.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace {

constexpr auto &kCategory = LogCategory::kFileOp;
// Where the kernel cannot copy by itself: few enough system calls per file that their cost does not
// show beside the disk's.
constexpr size_t kCopyBufferSize = 128 * 1024;
// Bytes asked of one range copy; the kernel copies a whole file of this size in one call.
constexpr size_t kRangeCopyRequest = size_t(1) << 30;
constexpr int kRemovalThreads = 4;
// Flushes in flight at once when each file is flushed on its own: enough that the journal and the
// disk's cache flush serve many of them together.
constexpr int kFlushThreads = 16;
// The cost of flushing one file on its own, in other programs' unwritten bytes that syncfs would
// write back in the same time (measured: 20 to 45 us a file against about 2 GB/s).
constexpr uint64_t kOtherBytesPerFileFlush = 64 * 1024;

int typeFromMode(mode_t mode)
{
    switch (mode & S_IFMT) {
    case S_IFREG:
        return FILE_TYPE_REGULAR;
    case S_IFDIR:
        return FILE_TYPE_DIR;
    case S_IFLNK:
        return FILE_TYPE_LINK;
    case S_IFCHR:
    case S_IFBLK:
        return FILE_TYPE_DEVICE;
    case S_IFIFO:
        return FILE_TYPE_FIFO;
    case S_IFSOCK:
        return FILE_TYPE_SOCKET;
    default:
        return -1;
    }
}

int typeFromDirent(unsigned char direntType)
{
    switch (direntType) {
    case DT_FIFO:
        return FILE_TYPE_FIFO;
    case DT_CHR:
    case DT_BLK:
        return FILE_TYPE_DEVICE;
    case DT_DIR:
        return FILE_TYPE_DIR;
    case DT_REG:
        return FILE_TYPE_REGULAR;
    case DT_LNK:
        return FILE_TYPE_LINK;
    case DT_SOCK:
        return FILE_TYPE_SOCKET;
    default:
        return FILE_TYPE_NONE;
    }
}

// Following links on purpose: a link to a folder is as good as a folder for the callers that
// only need something to create entries in.
bool isDirectoryFollowingLinks(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// The walk that creates every missing prefix of the path. Prefixes created before a failure stay.
int makeDirWithParents(const std::string &path)
{
    int err = 0;
    size_t pos = path[0] == '/' ? 1 : 0;
    for (;;) {
        const size_t slash = path.find('/', pos);
        const bool last = slash == std::string::npos || slash + 1 == path.size();
        const std::string prefix = slash == std::string::npos ? path : path.substr(0, slash);

        struct stat st;
        if (stat(prefix.c_str(), &st) != 0) {
            if (mkdir(prefix.c_str(), 0777) != 0) {
                err = errno;
                // Another caller may have created it in the meantime; that is a success for us.
                if (err != EEXIST || !isDirectoryFollowingLinks(prefix.c_str()))
                    break;
                err = 0;
            }
        } else if (!S_ISDIR(st.st_mode) && last) {
            err = EEXIST;
            LOG_INFO(kCategory, "FSMKDirP: path: %s is existing file or symbolic link pointed to file",
                prefix.c_str());
            break;
        }
        // A middle prefix that is not a folder is left for the next prefix's mkdir to report (ENOTDIR).

        if (last)
            return FS_OK;
        pos = slash + 1;
    }
    LOG_ERROR(kCategory, "path = %s errno : %s", path.c_str(), strerror(err));
    errno = err;
    return FS_SYSTEM_ERROR;
}

// Writes all bytes, resuming after short and interrupted writes. 0, or -1 with errno set.
int writeAll(int fd, const char *data, size_t size)
{
    while (size > 0) {
        const ssize_t put = TEMP_FAILURE_RETRY(write(fd, data, size));
        if (put <= 0) {
            // A write that makes no progress without an error code still must not pass as "Success".
            if (put == 0)
                errno = EIO;
            return -1;
        }
        data += put;
        size -= static_cast<size_t>(put);
    }
    return 0;
}

int copyFailureCode(int err)
{
    return err == ENOSPC || err == EDQUOT ? FS_SYSTEM_ERROR : FS_FAILED;
}

// The copy only counts as done once the file system has accepted the data: fsync and close are
// where delayed allocation and network file systems report a full disk or a lost write.
int flushFile(int fd, const std::string &path)
{
    if (TEMP_FAILURE_RETRY(fsync(fd)) == 0)
        return FS_OK;
    const int err = errno;
    struct stat st;
    // Pipes and devices cannot be synchronised; there is no disk behind them to wait for.
    if ((err == EINVAL || err == EROFS) && fstat(fd, &st) == 0 && !S_ISREG(st.st_mode))
        return FS_OK;
    LOG_ERROR(kCategory, "CopyFile: fsync(%s): %s (%d)", path.c_str(), strerror(err), err);
    return copyFailureCode(err);
}

}  // namespace

std::string FSBaseName(const std::string &path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

int FSStat(const std::string &path, FSStatInfo &info)
{
    if (path.empty())
        return FS_FAILED;
    struct stat st;
    // lstat: callers must see a link as a link, so that removal and moves never reach through it.
    if (lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT)
            return FS_SYSTEM_ERROR;
        info = FSStatInfo();
        info.path = path;
        info.name = FSBaseName(path);
        return FS_OK;
    }
    info.path = path;
    info.name = FSBaseName(path);
    info.exists = true;
    info.mtime = static_cast<int32_t>(st.st_mtime);
    info.size = static_cast<int64_t>(st.st_size);
    info.uid = st.st_uid;
    info.gid = st.st_gid;
    info.mode = st.st_mode;
    info.dev = st.st_dev;
    const int type = typeFromMode(st.st_mode);
    info.type = type < 0 ? FILE_TYPE_NONE : type;
    return type < 0 ? FS_SYSTEM_ERROR : FS_OK;
}

bool FSExists(const std::string &path)
{
    FSStatInfo info;
    return FSStat(path, info) == FS_OK && info.exists;
}

int FSMKDir(const std::string &path, bool parents)
{
    if (path.empty())
        return FS_FAILED;
    FSStatInfo info;
    if (FSStat(path, info) != FS_OK) {
        LOG_ERROR(kCategory, "FSMKDir: Failed to to file info '%s'", path.c_str());
        return FS_FAILED;
    }
    if (info.exists) {
        if (info.type == FILE_TYPE_DIR)
            return FS_OK;
        LOG_ERROR(kCategory, "FSMKDir: Create a folder but local file system is not directory '%s' (%d)",
            path.c_str(), info.type);
        return FS_FAILED;
    }
    if (parents)
        return makeDirWithParents(path);

    if (mkdir(path.c_str(), 0777) == 0)
        return FS_OK;
    const int err = errno;
    if (err == EEXIST && isDirectoryFollowingLinks(path.c_str()))
        return FS_OK;
    LOG_ERROR(kCategory, "path = %s errno : %s", path.c_str(), strerror(err));
    errno = err;
    return FS_SYSTEM_ERROR;
}

namespace {

// Before Linux 5.8 syncfs reported no write-back errors: a lost write would pass unnoticed. There
// every file keeps its own flush.
bool syncfsReportsErrors()
{
    static const bool reports = [] {
        struct utsname name;
        int major = 0;
        int minor = 0;
        if (uname(&name) != 0 || std::sscanf(name.release, "%d.%d", &major, &minor) != 2)
            return false;
        return major > 5 || (major == 5 && minor >= 8);
    }();
    return reports;
}

// Pairs of file systems (source, destination) that refused a range copy: the next file between them
// goes through the buffer at once instead of asking again.
class RangeCopyRefusals
{
public:
    bool any()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return !pairs.empty();
    }
    bool contains(dev_t from, dev_t to)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return std::find(pairs.begin(), pairs.end(), std::make_pair(from, to)) != pairs.end();
    }
    void add(dev_t from, dev_t to)
    {
        std::lock_guard<std::mutex> lock(mutex);
        pairs.emplace_back(from, to);
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex);
        pairs.clear();
    }

private:
    std::mutex mutex;
    std::vector<std::pair<dev_t, dev_t>> pairs;
};

RangeCopyRefusals &rangeCopyRefusals()
{
    static RangeCopyRefusals refusals;
    return refusals;
}

// The errors by which a file system says it cannot copy between these two files at all (another file
// system, no support, an older kernel), as opposed to a failure of this one copy.
bool refusesRangeCopy(int err)
{
    return err == EXDEV || err == EOPNOTSUPP || err == ENOSYS || err == EINVAL || err == EBADF;
}

dev_t deviceOf(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 ? st.st_dev : 0;
}

// Lets the kernel copy: btrfs and XFS share the data blocks, others copy inside the kernel, and no
// byte passes through this process. True when the whole source was copied; false when the rest is
// left to the buffer, from where this stopped: refused (remembered for the pair), or failed, in
// which case the buffer meets the same error and reports it as a read or a write.
bool copyRange(int in, int out, const struct stat &source)
{
    // An empty size may be a file whose size is not known in advance (/proc): only reading tells.
    if (source.st_size <= 0)
        return false;
    RangeCopyRefusals &refusals = rangeCopyRefusals();
    if (refusals.any() && refusals.contains(source.st_dev, deviceOf(out)))
        return false;
    bool copied = false;
    for (;;) {
        const ssize_t n
            = TEMP_FAILURE_RETRY(copy_file_range(in, nullptr, out, nullptr, kRangeCopyRequest, 0));
        if (n > 0) {
            copied = true;
            continue;
        }
        if (n == 0)
            return copied;
        if (!copied && refusesRangeCopy(errno))
            refusals.add(source.st_dev, deviceOf(out));
        return false;
    }
}

// Reads and writes the whole source through one buffer. 0, -1 or -2 (no space), with an ERROR line.
int copyBytes(int in, int out)
{
    char *buffer = static_cast<char *>(malloc(kCopyBufferSize));
    if (!buffer) {
        const int err = errno;
        LOG_ERROR(
            kCategory, "FSCopy: malloc(%d): %s (%d)", static_cast<int>(kCopyBufferSize), strerror(err), err);
        return FS_FAILED;
    }
    int result = FS_OK;
    for (;;) {
        const ssize_t got = TEMP_FAILURE_RETRY(read(in, buffer, kCopyBufferSize));
        if (got == 0)
            break;
        if (got < 0) {
            const int err = errno;
            LOG_ERROR(kCategory, "CopyFile: read: %s (%d)", strerror(err), err);
            result = FS_FAILED;
            break;
        }
        if (writeAll(out, buffer, static_cast<size_t>(got)) != 0) {
            const int err = errno;
            LOG_ERROR(kCategory, "CopyFile: write: %s (%d)", strerror(err), err);
            result = copyFailureCode(err);
            break;
        }
    }
    free(buffer);
    return result;
}

// Without a flush the data may still be refused at close (network file systems report there).
int closeChecked(UniqueFd fd, const std::string &path)
{
    // On Linux the descriptor is gone even when close reports EINTR.
    if (close(fd.release()) != 0 && errno != EINTR) {
        const int err = errno;
        LOG_ERROR(kCategory, "CopyFile: close(%s): %s (%d)", path.c_str(), strerror(err), err);
        return copyFailureCode(err);
    }
    return FS_OK;
}

// Opens the source of a copy, which must be something with an end to read to: a pipe has none and
// a device may have none either. Its status is that of what was opened: through a link it is the
// target's mode, not the link's 0777. Not ok, with the ERROR line logged, when it cannot be copied.
OpenedFile openCopySource(const std::string &src)
{
    OpenedFile source = openWithoutBlocking(src.c_str(), O_RDONLY, FileKinds::RegularOrFolder);
    switch (source.failure) {
    case OpenedFile::Failure::None:
        break;
    case OpenedFile::Failure::Open: {
        const int err = errno;
        LOG_ERROR(kCategory, "CopyFile: open(%s): %s (%d)", src.c_str(), strerror(err), err);
        break;
    }
    case OpenedFile::Failure::Status:
        LOG_ERROR(kCategory, "FSStat: check state (%s) failed", src.c_str());
        break;
    case OpenedFile::Failure::Kind:
        LOG_ERROR(kCategory, "CopyFile: %s is not a regular file, not copied", src.c_str());
        break;
    }
    return source;
}

// Invalid, with the ERROR line logged, when the destination cannot be opened.
UniqueFd openCopyDestination(const std::string &dst, mode_t mode)
{
    UniqueFd out(open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (!out.valid()) {
        const int err = errno;
        LOG_ERROR(kCategory, "CopyFile: open(%s): %s (%d)", dst.c_str(), strerror(err), err);
    }
    return out;
}

// Whether a copy is flushed to the disk before it is closed, or left to one flush of the whole tree.
enum class Flush { PerFile, Deferred };

int finishCopy(UniqueFd out, const std::string &path, Flush flush)
{
    if (flush == Flush::PerFile) {
        const int flushed = flushFile(out.get(), path);
        if (flushed != FS_OK)
            return flushed;
    }
    return closeChecked(std::move(out), path);
}

// What a copy of one file does besides copying: whether the source goes once the copy is on the
// disk, whether the copy keeps the source's permissions (or gets 0644), and when it is flushed.
struct CopyRequest {
    enum class Source { Keep, Remove } source;
    enum class Mode { Keep, Default } mode;
    Flush flush;
};

struct CopyOutcome {
    int result;
    // The source's size as it was opened.
    off_t size;
};

CopyOutcome copyOneFile(const std::string &src, const std::string &dst, const CopyRequest &request)
{
    OpenedFile in = openCopySource(src);
    if (!in.ok())
        return { FS_FAILED, 0 };
    const struct stat &info = in.status;
    const mode_t mode = request.mode == CopyRequest::Mode::Keep ? (info.st_mode & 07777) : 0644;
    UniqueFd out = openCopyDestination(dst, mode);
    if (!out.valid())
        return { FS_FAILED, info.st_size };

    int result = copyRange(in.fd.get(), out.get(), info) ? FS_OK : copyBytes(in.fd.get(), out.get());
    in.fd.reset();
    if (result != FS_OK) {
        // The copy already failed; the partial file is kept as far as it got, without further reports.
        if (request.flush == Flush::PerFile)
            (void)fsync(out.get());
        return { result, info.st_size };
    }
    result = finishCopy(std::move(out), dst, request.flush);
    // The source goes only once the copy is known to be on the disk.
    if (result == FS_OK && request.source == CopyRequest::Source::Remove && unlink(src.c_str()) != 0)
        result = FS_FAILED;
    return { result, info.st_size };
}

// What CopyFileUnflushed has written in this process: how many files and bytes wait for a flush.
class UnflushedCopies
{
public:
    void count(off_t size)
    {
        files.fetch_add(1, std::memory_order_relaxed);
        bytes.fetch_add(static_cast<uint64_t>(size), std::memory_order_relaxed);
    }
    struct Totals {
        uint64_t files;
        uint64_t bytes;
    };
    Totals read() const
    {
        return { files.load(std::memory_order_relaxed), bytes.load(std::memory_order_relaxed) };
    }

private:
    std::atomic<uint64_t> files { 0 };
    std::atomic<uint64_t> bytes { 0 };
};

UnflushedCopies unflushedCopies;

// Data of the whole system not yet on its disks (dirty or being written), in bytes; 0 when unknown.
uint64_t pendingWriteBack()
{
    const SmallFile meminfo = readSmallFile("/proc/meminfo");
    if (!meminfo.ok())
        return 0;
    const std::string &text = meminfo.content;
    uint64_t total = 0;
    for (const char *key : { "\nDirty:", "\nWriteback:" }) {
        const char *at = std::strstr(text.c_str(), key);
        unsigned long long kib = 0;
        if (at && std::sscanf(at + std::strlen(key), "%llu", &kib) == 1)
            total += kib * 1024;
    }
    return total;
}

// syncfs writes back everything of the file system, other programs' unwritten data included: with a
// gigabyte of that it waits for the gigabyte. Flushing each file of the copy waits for the copy alone,
// but costs a little for every file (a disk cache flush each, which concurrent calls share). So each
// file is flushed on its own only where the data of others outweighs what that costs.
std::atomic<FSFlushMethod> autoFlushMethod { FS_FLUSH_AUTO };

FSFlushMethod chooseFlushMethod(const FSFlushHandle &handle)
{
    if (handle.method != FS_FLUSH_AUTO)
        return handle.method;
    if (autoFlushMethod != FS_FLUSH_AUTO)
        return autoFlushMethod;
    const UnflushedCopies::Totals now = unflushedCopies.read();
    const uint64_t files = now.files - handle.filesBefore;
    const uint64_t bytes = now.bytes - handle.bytesBefore;
    const uint64_t pending = pendingWriteBack();
    const uint64_t others = pending > bytes ? pending - bytes : 0;
    // The copy's own data may show twice: on a loop-mounted image the backing file's pages are dirty
    // too, and flushing each file there costs a flush of the backing file each (measured 2.6x).
    const bool othersOutweigh = others > (files + 1) * kOtherBytesPerFileFlush && others > 2 * bytes;
    return files > 0 && othersOutweigh ? FS_FLUSH_EACH_FILE : FS_FLUSH_FILE_SYSTEM;
}

// Every regular file and folder below top, top included, folders after their entries. None when a
// folder cannot be read.
std::optional<std::vector<std::string>> collectTree(const std::string &top)
{
    std::vector<std::string> entries;
    std::vector<std::string> folders { top };
    for (size_t i = 0; i < folders.size(); ++i) {
        const std::string folder = folders[i];
        UniqueDir dir = UniqueDir::open(folder.c_str());
        if (!dir.valid())
            return std::nullopt;
        while (const struct dirent *d = dir.next()) {
            const std::string path = folder + "/" + d->d_name;
            unsigned char type = d->d_type;
            struct stat st;
            if (type == DT_UNKNOWN && lstat(path.c_str(), &st) == 0)
                type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
            if (type == DT_DIR)
                folders.push_back(path);
            else if (type == DT_REG)
                entries.push_back(path);
        }
        // The walk's end and a failed read differ only by errno.
        if (errno != 0)
            return std::nullopt;
    }
    entries.insert(entries.end(), folders.rbegin(), folders.rend());
    return entries;
}

// Runs work on the calling thread and on up to count - 1 more; on fewer where no thread can start.
void runOnThreads(int count, const std::function<void()> &work)
{
    std::vector<std::thread> helpers;
    for (int i = 1; i < count; ++i) {
        try {
            helpers.emplace_back(work);
        } catch (const std::system_error &) {
            break;
        }
    }
    work();
    for (std::thread &helper : helpers)
        helper.join();
}

// flushEach could not open an entry (a file copied without read permission, say): nothing failed,
// but the flush must be done another way.
constexpr int kNotFlushed = 1;

// Flushes each entry, and the folder that holds the top folder's own name, from several threads: the
// file system then commits their journal entries together and the disk flushes its cache once for
// many. First all write-back is started, so that the disk sees the whole copy at once.
int flushEach(const std::string &top, std::vector<std::string> entries)
{
    const std::string::size_type slash = top.rfind('/');
    entries.push_back(slash == std::string::npos ? "." : slash == 0 ? "/" : top.substr(0, slash));
    std::atomic<size_t> next { 0 };
    std::atomic<int> failedErrno { 0 };
    std::atomic<size_t> failedEntry { 0 };
    std::atomic<bool> unopenable { false };
    const auto fail = [&](size_t i, int err) {
        int none = 0;
        if (failedErrno.compare_exchange_strong(none, err))
            failedEntry = i;
    };
    for (const bool wait : { false, true }) {
        next = 0;
        runOnThreads(wait ? kFlushThreads : 2, [&] {
            for (size_t i = next++; i < entries.size() && failedErrno == 0 && !unopenable; i = next++) {
                UniqueFd fd(open(entries[i].c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
                if (!fd.valid()) {
                    unopenable = true;
                } else if (!wait) {
                    // Only a start: errors come from the fsync below.
                    (void)sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
                } else {
                    if (TEMP_FAILURE_RETRY(fsync(fd.get())) != 0)
                        fail(i, errno);
                }
            }
        });
    }
    if (unopenable && failedErrno == 0)
        return kNotFlushed;
    const int err = failedErrno;
    if (err == 0)
        return FS_OK;
    LOG_ERROR(kCategory, "FSFlush: fsync(%s): %s (%d)", entries[failedEntry].c_str(), strerror(err), err);
    return copyFailureCode(err);
}

}  // namespace

void FSForgetRangeCopyRefusals()
{
    rangeCopyRefusals().clear();
}

int CopyFile(const std::string &src, const std::string &dst, bool remove_source, bool keep_mode)
{
    const CopyRequest request { remove_source ? CopyRequest::Source::Remove : CopyRequest::Source::Keep,
        keep_mode ? CopyRequest::Mode::Keep : CopyRequest::Mode::Default, Flush::PerFile };
    return copyOneFile(src, dst, request).result;
}

int CopyFileUnflushed(const std::string &src, const std::string &dst, bool keep_mode)
{
    const CopyRequest request { CopyRequest::Source::Keep,
        keep_mode ? CopyRequest::Mode::Keep : CopyRequest::Mode::Default,
        syncfsReportsErrors() ? Flush::Deferred : Flush::PerFile };
    const CopyOutcome outcome = copyOneFile(src, dst, request);
    if (outcome.result == FS_OK)
        unflushedCopies.count(outcome.size);
    return outcome.result;
}

int FSCopyLink(const std::string &src, const std::string &dst)
{
    std::vector<char> target(256);
    for (;;) {
        const ssize_t length = readlink(src.c_str(), target.data(), target.size());
        if (length < 0) {
            const int err = errno;
            LOG_ERROR(kCategory, "FSCopyLink: readlink(%s): %s (%d)", src.c_str(), strerror(err), err);
            return FS_FAILED;
        }
        if (static_cast<size_t>(length) < target.size()) {
            target.resize(static_cast<size_t>(length));
            break;
        }
        // The text may have been cut short; read it again with room to spare.
        target.resize(target.size() * 2);
    }
    const std::string text(target.begin(), target.end());
    if (symlink(text.c_str(), dst.c_str()) == 0)
        return FS_OK;
    int err = errno;
    struct stat st;
    if (err == EEXIST && lstat(dst.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && unlink(dst.c_str()) == 0) {
        if (symlink(text.c_str(), dst.c_str()) == 0)
            return FS_OK;
        err = errno;
    }
    LOG_ERROR(kCategory, "FSCopyLink: symlink(%s): %s (%d)", dst.c_str(), strerror(err), err);
    return FS_FAILED;
}

void FSSetAutoFlushMethod(FSFlushMethod method)
{
    autoFlushMethod = method;
}

namespace {

// FS_OK for a flush call on the handle's folder that returned 0; otherwise the failure, with an ERROR
// line naming the call.
int flushOutcome(int rc, const char *call, const FSFlushHandle &handle)
{
    if (rc == 0)
        return FS_OK;
    const int err = errno;
    LOG_ERROR(kCategory, "FSFlush: %s(%s): %s (%d)", call, handle.path.c_str(), strerror(err), err);
    return copyFailureCode(err);
}

}  // namespace

int FSFlushBegin(const std::string &folder, FSFlushHandle &handle, FSFlushMethod method)
{
    FSFlushClose(handle);
    // syncfs reports the write-back errors of the file system since this descriptor was opened.
    UniqueFd fd = openFolder(folder.c_str());
    if (!fd.valid()) {
        const int err = errno;
        LOG_ERROR(kCategory, "FSFlush: open(%s): %s (%d)", folder.c_str(), strerror(err), err);
        return FS_FAILED;
    }
    handle.path = folder;
    handle.fd = std::move(fd);
    handle.method = method;
    const UnflushedCopies::Totals before = unflushedCopies.read();
    handle.filesBefore = before.files;
    handle.bytesBefore = before.bytes;
    return FS_OK;
}

int FSFlushEnd(FSFlushHandle &handle)
{
    if (handle.fd.valid() && chooseFlushMethod(handle) == FS_FLUSH_EACH_FILE) {
        // A tree that cannot be walked or opened whole is flushed with the file system instead.
        std::optional<std::vector<std::string>> entries = collectTree(handle.path);
        const int flushed = entries ? flushEach(handle.path, std::move(*entries)) : kNotFlushed;
        if (flushed != kNotFlushed)
            return flushed;
    }
    // One flush of the file system costs one journal commit for the whole tree, where a flush per
    // file costs one per file.
    return flushOutcome(TEMP_FAILURE_RETRY(syncfs(handle.fd.get())), "syncfs", handle);
}

int FSFlushFolder(FSFlushHandle &handle)
{
    return flushOutcome(TEMP_FAILURE_RETRY(fsync(handle.fd.get())), "fsync", handle);
}

void FSFlushClose(FSFlushHandle &handle)
{
    handle.fd.reset();
    handle.path.clear();
}

int FSOpenDir(const std::string &path, uint32_t flags, FSDirHandle &handle)
{
    UniqueDir stream = UniqueDir::open(path.c_str());
    if (!stream.valid()) {
        const int err = errno;
        LOG_ERROR(kCategory, "FSOpenDir: Failed to open directory '%s'. %s", path.c_str(), strerror(err));
        return FS_FAILED;
    }
    handle.path = path;
    handle.flags = flags;
    handle.stream = std::move(stream);
    return FS_OK;
}

int FSReadDir(FSDirHandle &handle, FSDirEntry &entry)
{
    if (!handle.stream.valid())
        return 0;
    const struct dirent *d = handle.stream.next(UniqueDir::Dots::Include);
    if (!d) {
        if (errno == 0)
            return 0;
        const int err = errno;
        LOG_ERROR(
            kCategory, "FSReadDir: Failed to read directory '%s'. %s", handle.path.c_str(), strerror(err));
        errno = err;
        return FS_FAILED;
    }
    if (handle.flags & FS_DIR_WITH_INFO) {
        const std::string entryPath = handle.path + "/" + d->d_name;
        FSStatInfo info;
        if (FSStat(entryPath, info) != FS_OK) {
            LOG_ERROR(kCategory, "FSOpenDir: Failed to get info for '%s'", entryPath.c_str());
            return FS_FAILED;
        }
        entry.mtime = info.mtime;
        entry.size = info.size;
    } else {
        entry.mtime = 0;
        entry.size = 0;
    }
    entry.name = d->d_name;
    entry.type = typeFromDirent(d->d_type);
    return 1;
}

void FSCloseDir(FSDirHandle &handle)
{
    handle.stream.reset();
    handle.path.clear();
}

int FSMove(const std::string &src, const std::string &dst)
{
    if (src.empty() || dst.empty())
        return FS_FAILED;
    FSStatInfo info;
    if (FSStat(src, info) != FS_OK || !info.exists)
        return FS_SYSTEM_ERROR;
    if (rename(src.c_str(), dst.c_str()) == 0)
        return FS_OK;
    const int err = errno;
    if (err == ENAMETOOLONG)
        return FS_NAME_TOO_LONG;
    if (err != EXDEV)
        return FS_INCOMPLETE;

    // A move keeps the permissions, as a rename would: private files must stay private.
    if (info.type == FILE_TYPE_REGULAR)
        return CopyFile(src, dst, true, true) < 0 ? FS_INCOMPLETE : FS_OK;
    // Links, devices, pipes and sockets cannot be recreated by a copy of their contents.
    if (info.type != FILE_TYPE_DIR)
        return FS_INCOMPLETE;

    if (FSMKDir(dst, true) != FS_OK)
        return FS_INCOMPLETE;
    UniqueDir dir = UniqueDir::open(src.c_str());
    if (!dir.valid())
        return FS_INCOMPLETE;
    while (const struct dirent *d = dir.next()) {
        if (FSMove(src + "/" + d->d_name, dst + "/" + d->d_name) != FS_OK)
            return FS_INCOMPLETE;
    }
    dir.reset();
    // Set once the entries are in: a folder without write permission would refuse them.
    if (chmod(dst.c_str(), info.mode & 07777) != 0)
        return FS_INCOMPLETE;
    return rmdir(src.c_str()) == 0 ? FS_OK : FS_INCOMPLETE;
}

int FSRemove(const std::string &path)
{
    FSStatInfo info;
    if (path.empty() || FSStat(path, info) != FS_OK)
        return FS_FAILED;
    if (!info.exists)
        return FS_OK;
    // The status does not follow links, so a link to a folder is unlinked below, never walked.
    if (info.type != FILE_TYPE_DIR)
        return unlink(path.c_str()) == 0 ? FS_OK : FS_INCOMPLETE;

    UniqueDir dir = UniqueDir::open(path.c_str());
    if (!dir.valid())
        return FS_INCOMPLETE;
    while (const struct dirent *d = dir.next()) {
        if (FSRemove(path + "/" + d->d_name) != FS_OK)
            return FS_INCOMPLETE;
    }
    dir.reset();
    return rmdir(path.c_str()) == 0 ? FS_OK : FS_INCOMPLETE;
}

namespace {

// Folders still to be emptied of their files, shared by the removal threads. A thread that finds
// the queue empty waits while others may still add subfolders; the last idle thread ends them all.
class RemovalQueue
{
public:
    explicit RemovalQueue(const std::string &root) { folders.push_back(root); }

    // The next folder; none once every thread waits and nothing is left.
    std::optional<std::string> take()
    {
        std::unique_lock<std::mutex> lock(mutex);
        ++idle;
        for (;;) {
            if (!folders.empty()) {
                --idle;
                std::string folder = std::move(folders.front());
                folders.pop_front();
                return folder;
            }
            if (idle == threads) {
                changed.notify_all();
                return std::nullopt;
            }
            changed.wait(lock);
        }
    }

    void add(std::vector<std::string> found)
    {
        if (found.empty())
            return;
        std::lock_guard<std::mutex> lock(mutex);
        for (std::string &folder : found)
            folders.push_back(std::move(folder));
        changed.notify_all();
    }

    void setThreads(int count)
    {
        std::lock_guard<std::mutex> lock(mutex);
        threads = count;
        changed.notify_all();
    }

private:
    int threads = 1;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> folders;
    int idle = 0;
};

// Unlinks the non-folders of one folder and gives its subfolders, for the queue. Failures are left
// for the FSRemove that follows, which meets the same entries and reports them.
std::vector<std::string> unlinkFilesOf(const std::string &folder)
{
    std::vector<std::string> subfolders;
    UniqueDir dir = UniqueDir::open(folder.c_str());
    if (!dir.valid())
        return subfolders;
    while (const struct dirent *d = dir.next()) {
        const std::string path = folder + "/" + d->d_name;
        bool isFolder = d->d_type == DT_DIR;
        if (d->d_type == DT_UNKNOWN) {
            struct stat st;
            isFolder = lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        if (isFolder)
            subfolders.push_back(path);
        else
            (void)unlink(path.c_str());
    }
    return subfolders;
}

}  // namespace

int FSRemoveTree(const std::string &path)
{
    FSStatInfo info;
    if (path.empty() || FSStat(path, info) != FS_OK)
        return FS_FAILED;
    if (info.type == FILE_TYPE_DIR) {
        // Freeing a file's blocks waits on the disk (block bitmaps read on demand); several unlinks
        // in flight take a fraction of the time of one after the other.
        RemovalQueue queue(path);
        const auto work = [&queue] {
            while (const std::optional<std::string> folder = queue.take())
                queue.add(unlinkFilesOf(*folder));
        };
        std::vector<std::thread> helpers;
        queue.setThreads(kRemovalThreads);
        for (int i = 1; i < kRemovalThreads; ++i) {
            try {
                helpers.emplace_back(work);
            } catch (const std::system_error &) {
                // Without another thread the work is only slower.
                break;
            }
        }
        queue.setThreads(static_cast<int>(helpers.size()) + 1);
        work();
        for (std::thread &helper : helpers)
            helper.join();
    }
    return FSRemove(path);
}
