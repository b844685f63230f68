#include "extract/extractor.h"

#include "extract/archive-library.h"
#include "extract/notify-adapter.h"
#include "support/debug-log.h"
#include "support/ui-string.h"
#include "support/unique-handle.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <sys/statvfs.h>

namespace {

constexpr auto &kCategory = LogCategory::kExtractor;
constexpr size_t kBlockSize = 10240;

// Links in the archive or already on disk must not carry a write out of the destination: together with
// the unlink flag, a symbolic link met on the way to an entry is removed and a real folder made in its
// place. An entry holding ".." must not climb out either.
constexpr int kExtractFlags = ARCHIVE_EXTRACT_UNLINK | ARCHIVE_EXTRACT_SECURE_SYMLINKS
    | ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_MAC_METADATA;

const char *errorText(const ArchiveLibrary *lib, struct archive *handle)
{
    const char *text = lib->error_string(handle);
    return text ? text : "(no error text)";
}

void enableAllFormats(const ArchiveLibrary *lib, struct archive *handle)
{
    lib->read_support_filter_all(handle);
    lib->read_support_format_all(handle);
}

const ArchiveLibrary *loadLibrary()
{
    const ArchiveLibrary *lib = ArchiveLibrary::get();
    if (!lib)
        LOG_ERROR(kCategory, "cannot load libarchive: %s", ArchiveLibrary::loadError().c_str());
    return lib;
}

// A reader or a disk writer of libarchive, freed on every way out.
using ArchiveHandle = UniqueHandle<struct archive, int>;

enum class OpenResult { Opened, NoMemory, Unreadable };

// The one way both passes open the archive: every format and filter libarchive reads.
OpenResult openArchive(const ArchiveLibrary *lib, const std::string &path, const ArchiveHandle &reader)
{
    if (reader.get() == nullptr)
        return OpenResult::NoMemory;
    enableAllFormats(lib, reader.get());
    if (lib->read_open_filename(reader.get(), path.c_str(), kBlockSize) != ARCHIVE_OK)
        return OpenResult::Unreadable;
    return OpenResult::Opened;
}

// With the unlink flag, the disk writer removes every symbolic link it meets on an entry's path (with
// the secure-links flag it looks at all of them), the destination's own components included: a
// destination reached through a link (a home folder on another volume, say) would lose that link, or
// every entry would fail where it may not be removed. Entries are therefore placed below the
// destination's real path, so only what lies inside it is judged. A part of the destination that does
// not exist yet holds no link and is kept as given.
std::string physicalFolder(const std::string &folder)
{
    std::string existing = folder;
    std::string missing;
    while (!existing.empty()) {
        char resolved[PATH_MAX];
        if (realpath(existing.c_str(), resolved) != nullptr)
            return resolved + missing;
        const std::string::size_type slash = existing.find_last_of('/');
        if (slash == std::string::npos)
            break;
        missing.insert(0, existing, slash, std::string::npos);
        existing.erase(slash);
    }
    return folder;
}

// The file system below the destination, and the nearest folder of the destination that exists, whose
// file system it is.
struct DestinationFileSystem {
    std::string folder;
    struct statvfs fs;
};

// None when even the nearest folder cannot be asked, with the line logged.
std::optional<DestinationFileSystem> destinationFileSystem(const std::string &destination)
{
    DestinationFileSystem found { physicalFolder(destination), {} };
    std::string &folder = found.folder;
    while (statvfs(folder.c_str(), &found.fs) != 0) {
        const int err = errno;
        const std::string::size_type slash = folder.find_last_of('/');
        if (err != ENOENT || slash == std::string::npos || folder == "/") {
            LOG_ERROR(kCategory, "statvfs(%s): %s (%d)", folder.c_str(), strerror(err), err);
            return std::nullopt;
        }
        folder.erase(slash == 0 ? 1 : slash);
    }
    return found;
}

}  // namespace

void Extractor::SetArchivePath(const std::string &path)
{
    archivePath = path;
}

void Extractor::SetDestination(const std::string &path)
{
    destination = path;
}

int Extractor::CountEntries()
{
    return countPass(1).entries;
}

namespace {

// The space an entry takes, rounded up to whole blocks; none for a file entry that declares no size.
// Only file data takes space worth counting; a hard link shares its target's. Data beyond the
// declared size is refused by the disk writer ("Too much data"), which fails the entry, so the
// declared sizes bound what the extraction can write.
std::optional<unsigned long long> declaredSize(
    const ArchiveLibrary *lib, struct archive_entry *entry, unsigned long blockSize)
{
    if (lib->entry_filetype(entry) != AE_IFREG || lib->entry_hardlink(entry) != nullptr)
        return 0;
    if (!lib->entry_size_is_set(entry))
        return std::nullopt;
    if (lib->entry_size(entry) <= 0)
        return 0;
    const auto size = static_cast<unsigned long long>(lib->entry_size(entry));
    return (size + blockSize - 1) / blockSize * blockSize;
}

// One progress report per entry written.
struct Progress {
    Notify_Adapter *adapter;
    int total;
    int done = 0;
};

// Places one entry below the destination's real path. 0, or -1 with the line logged.
int extractEntry(const ArchiveLibrary *lib, struct archive *reader, struct archive *writer,
    struct archive_entry *entry, const std::string &prefix, Progress &progress)
{
    const char *path = lib->entry_pathname(entry);
    if (path == nullptr) {
        LOG_ERROR(kCategory, "archive_entry_pathname failed");
        return -1;
    }
    // Stored paths, absolute ones too, are placed below the destination as they are; the writer
    // refuses ".." elements.
    lib->entry_set_pathname(entry, (prefix + path).c_str());
    // A hard link's target is an entry of the same archive. Left alone, the writer would resolve it
    // against the process's working folder and could link to, and then write into, a file outside
    // the package.
    if (const char *target = lib->entry_hardlink(entry))
        lib->entry_set_hardlink(entry, (prefix + target).c_str());

    if (lib->read_extract2(reader, entry, writer) != ARCHIVE_OK) {
        LOG_ERROR(kCategory, "archive_read_extract2 failed: '%s'", errorText(lib, writer));
        return -1;
    }
    progress.adapter->NotifyProgress(progress.total, ++progress.done);
    if (lib->write_finish_entry(writer) != ARCHIVE_OK) {
        LOG_ERROR(kCategory, "archive_write_finish_entry failed: '%s'", errorText(lib, writer));
        return -1;
    }
    return 0;
}

// Writes every entry of the opened archive. 0 at its end, -1 at the first failure.
int extractAll(const ArchiveLibrary *lib, struct archive *reader, struct archive *writer,
    const std::string &destination, Progress &progress)
{
    const std::string prefix = physicalFolder(destination) + "/";
    struct archive_entry *entry = nullptr;
    for (;;) {
        const int status = lib->read_next_header(reader, &entry);
        if (status == ARCHIVE_EOF)
            return 0;
        if (status != ARCHIVE_OK) {
            LOG_ERROR(kCategory, "archive_read_next_header failed: '%s'", errorText(lib, reader));
            return -1;
        }
        if (extractEntry(lib, reader, writer, entry, prefix, progress) != 0)
            return -1;
    }
}

}  // namespace

Extractor::Counted Extractor::countPass(unsigned long blockSize)
{
    Counted counted;
    if (destination.empty() || archivePath.empty()) {
        LOG_ERROR(kCategory, "Invalid argument");
        return counted;
    }
    const ArchiveLibrary *lib = loadLibrary();
    if (!lib)
        return counted;

    ArchiveHandle reader(lib->read_new(), lib->read_free);
    switch (openArchive(lib, archivePath, reader)) {
    case OpenResult::NoMemory:
        LOG_ERROR(kCategory, "Allocate archive failed");
        return counted;
    case OpenResult::Unreadable:
        LOG_ERROR(kCategory, "archive_read_open_filename failed: '%s'", errorText(lib, reader.get()));
        return counted;
    case OpenResult::Opened:
        break;
    }

    // A damaged archive counts the entries before the damage; the extraction pass reports it.
    counted.entries = 0;
    struct archive_entry *entry = nullptr;
    while (lib->read_next_header(reader.get(), &entry) == ARCHIVE_OK) {
        ++counted.entries;
        const std::optional<unsigned long long> size = declaredSize(lib, entry, blockSize);
        if (!size && counted.undeclared.empty()) {
            const char *path = lib->entry_pathname(entry);
            counted.undeclared = path ? path : "(no name)";
        } else if (size) {
            counted.bytes = *size > ULLONG_MAX - counted.bytes ? ULLONG_MAX : counted.bytes + *size;
        }
        lib->read_data_skip(reader.get());
    }
    return counted;
}

// The space is checked before anything is written: an archive that cannot fit would otherwise fill
// the user's disk before it fails.
int Extractor::countWhatFits()
{
    const std::optional<DestinationFileSystem> target = destinationFileSystem(destination);
    if (!target)
        return -1;
    const struct statvfs &fs = target->fs;
    const unsigned long block = fs.f_frsize ? fs.f_frsize : (fs.f_bsize ? fs.f_bsize : 1);
    const Counted declared = countPass(block);
    const int total = declared.entries;
    if (total <= 0) {
        LOG_ERROR(kCategory, "Failed to calculate total file numbers, ret: %d", total);
        return -1;
    }
    if (!declared.undeclared.empty()) {
        // Its size could only be learnt by writing it, which is what must not happen unchecked.
        LOG_ERROR(kCategory, "entry '%s' of '%s' declares no size, nothing extracted",
            declared.undeclared.c_str(), archivePath.c_str());
        return -1;
    }
    const unsigned long long available = static_cast<unsigned long long>(fs.f_bavail) * block;
    if (declared.bytes > available) {
        LOG_ERROR(kCategory, "'%s' needs %llu bytes, but only %llu bytes are free in '%s'",
            archivePath.c_str(), declared.bytes, available, target->folder.c_str());
        return -1;
    }
    return total;
}

int Extractor::Extract()
{
    if (destination.empty() || archivePath.empty()) {
        LOG_ERROR(kCategory, "Invalid Argument");
        return -1;
    }
    LOG_DEBUG(kCategory, "decompress from '%s' to '%s'", archivePath.c_str(), destination.c_str());

    Notify_Adapter *adapter = Notify_Adapter::getInstance();
    adapter->NotifyDialogText(uiString(kUiTextPreparing).arg(uiString(kUiTextAppName)));

    const int total = countWhatFits();
    if (total < 0)
        return -1;

    // Counting has loaded the library already.
    const ArchiveLibrary *lib = loadLibrary();
    if (!lib)
        return -1;
    ArchiveHandle writer(lib->write_disk_new(), lib->write_free);
    ArchiveHandle reader(writer.get() ? lib->read_new() : nullptr, lib->read_free);
    if (writer.get() == nullptr || reader.get() == nullptr) {
        LOG_ERROR(kCategory, "Allocate extractor failed");
        return -1;
    }
    lib->write_disk_set_options(writer.get(), kExtractFlags);
    if (openArchive(lib, archivePath, reader) != OpenResult::Opened) {
        LOG_ERROR(
            kCategory, "Failed to read file '%s' ('%s')", archivePath.c_str(), errorText(lib, reader.get()));
        return -1;
    }
    Progress progress { adapter, total };
    return extractAll(lib, reader.get(), writer.get(), destination, progress);
}
