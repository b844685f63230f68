#include "extract/extractor.h"

#include "extract/archive-library.h"
#include "extract/notify-adapter.h"
#include "support/debug-log.h"
#include "support/ui-string.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <sys/statvfs.h>

namespace {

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
    std::string error;
    const ArchiveLibrary *lib = ArchiveLibrary::Get(error);
    if (!lib)
        LOG_ERROR("extractor_debug", "cannot load libarchive: %s", error.c_str());
    return lib;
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

// The file system below the destination: that of its nearest folder that exists. false when even
// that cannot be asked, with the line logged.
bool destinationFileSystem(const std::string &destination, std::string &folder, struct statvfs &fs)
{
    folder = physicalFolder(destination);
    while (statvfs(folder.c_str(), &fs) != 0) {
        const int err = errno;
        const std::string::size_type slash = folder.find_last_of('/');
        if (err != ENOENT || slash == std::string::npos || folder == "/") {
            LOG_ERROR("extractor_debug", "statvfs(%s): %s (%d)", folder.c_str(), strerror(err), err);
            return false;
        }
        folder.erase(slash == 0 ? 1 : slash);
    }
    return true;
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
    return countPass(nullptr, 1);
}

int Extractor::countPass(Declared *declared, unsigned long blockSize)
{
    if (destination.empty() || archivePath.empty()) {
        LOG_ERROR("extractor_debug", "Invalid argument");
        return -1;
    }
    const ArchiveLibrary *lib = loadLibrary();
    if (!lib)
        return -1;

    struct archive *reader = lib->read_new();
    if (reader == nullptr) {
        LOG_ERROR("extractor_debug", "Allocate archive failed");
        return -1;
    }
    enableAllFormats(lib, reader);
    if (lib->read_open_filename(reader, archivePath.c_str(), kBlockSize) != ARCHIVE_OK) {
        LOG_ERROR("extractor_debug", "archive_read_open_filename failed: '%s'", errorText(lib, reader));
        lib->read_free(reader);
        return -1;
    }

    // A damaged archive counts the entries before the damage; the extraction pass reports it.
    int count = 0;
    struct archive_entry *entry = nullptr;
    while (lib->read_next_header(reader, &entry) == ARCHIVE_OK) {
        ++count;
        // Only file data takes space worth counting; a hard link shares its target's. Data beyond
        // the declared size is refused by the disk writer ("Too much data"), which fails the entry,
        // so the declared sizes bound what the extraction can write.
        if (declared && lib->entry_filetype(entry) == AE_IFREG && lib->entry_hardlink(entry) == nullptr) {
            if (!lib->entry_size_is_set(entry)) {
                const char *path = lib->entry_pathname(entry);
                if (declared->undeclared.empty())
                    declared->undeclared = path ? path : "(no name)";
            } else if (lib->entry_size(entry) > 0) {
                const auto size = static_cast<unsigned long long>(lib->entry_size(entry));
                const unsigned long long bytes = (size + blockSize - 1) / blockSize * blockSize;
                declared->bytes = bytes > ULLONG_MAX - declared->bytes ? ULLONG_MAX : declared->bytes + bytes;
            }
        }
        lib->read_data_skip(reader);
    }
    lib->read_free(reader);
    return count;
}

int Extractor::Extract()
{
    if (destination.empty() || archivePath.empty()) {
        LOG_ERROR("extractor_debug", "Invalid Argument");
        return -1;
    }
    LOG_DEBUG("extractor_debug", "decompress from '%s' to '%s'", archivePath.c_str(), destination.c_str());

    Notify_Adapter *adapter = Notify_Adapter::getInstance();
    adapter->NotifyDialogText(uiString(UI_TEXT_PREPARING).arg(uiString(UI_TEXT_APP_NAME)));

    // The space is checked before anything is written: an archive that cannot fit would otherwise
    // fill the user's disk before it fails.
    std::string fsFolder;
    struct statvfs fs {
    };
    if (!destinationFileSystem(destination, fsFolder, fs))
        return -1;
    const unsigned long block = fs.f_frsize ? fs.f_frsize : (fs.f_bsize ? fs.f_bsize : 1);
    Declared declared;
    const int total = countPass(&declared, block);
    if (total <= 0) {
        LOG_ERROR("extractor_debug", "Failed to calculate total file numbers, ret: %d", total);
        return -1;
    }
    if (!declared.undeclared.empty()) {
        // Its size could only be learnt by writing it, which is what must not happen unchecked.
        LOG_ERROR("extractor_debug", "entry '%s' of '%s' declares no size, nothing extracted",
            declared.undeclared.c_str(), archivePath.c_str());
        return -1;
    }
    const unsigned long long available = static_cast<unsigned long long>(fs.f_bavail) * block;
    if (declared.bytes > available) {
        LOG_ERROR("extractor_debug", "'%s' needs %llu bytes, but only %llu bytes are free in '%s'",
            archivePath.c_str(), declared.bytes, available, fsFolder.c_str());
        return -1;
    }

    // Counting has loaded the library already.
    const ArchiveLibrary *lib = loadLibrary();
    if (!lib)
        return -1;
    int result = -1;
    struct archive *reader = lib->read_new();
    struct archive *writer = reader ? lib->write_disk_new() : nullptr;
    if (reader == nullptr || writer == nullptr) {
        LOG_ERROR("extractor_debug", "Allocate extractor failed");
    } else {
        lib->write_disk_set_options(writer, kExtractFlags);
        enableAllFormats(lib, reader);
        if (lib->read_open_filename(reader, archivePath.c_str(), kBlockSize) != ARCHIVE_OK) {
            LOG_ERROR("extractor_debug", "Failed to read file '%s' ('%s')", archivePath.c_str(),
                errorText(lib, reader));
        } else {
            const std::string prefix = physicalFolder(destination) + "/";
            int n = 0;
            struct archive_entry *entry = nullptr;
            for (;;) {
                const int status = lib->read_next_header(reader, &entry);
                if (status == ARCHIVE_EOF) {
                    result = 0;
                    break;
                }
                if (status != ARCHIVE_OK) {
                    LOG_ERROR(
                        "extractor_debug", "archive_read_next_header failed: '%s'", errorText(lib, reader));
                    break;
                }
                const char *path = lib->entry_pathname(entry);
                if (path == nullptr) {
                    LOG_ERROR("extractor_debug", "archive_entry_pathname failed");
                    break;
                }
                // Stored paths, absolute ones too, are placed below the destination as they are; the
                // writer refuses ".." elements.
                lib->entry_set_pathname(entry, (prefix + path).c_str());
                // A hard link's target is an entry of the same archive. Left alone, the writer would
                // resolve it against the process's working folder and could link to, and then write
                // into, a file outside the package.
                if (const char *target = lib->entry_hardlink(entry))
                    lib->entry_set_hardlink(entry, (prefix + target).c_str());

                if (lib->read_extract2(reader, entry, writer) != ARCHIVE_OK) {
                    LOG_ERROR(
                        "extractor_debug", "archive_read_extract2 failed: '%s'", errorText(lib, writer));
                    break;
                }
                ++n;
                adapter->NotifyProgress(total, n);
                if (lib->write_finish_entry(writer) != ARCHIVE_OK) {
                    LOG_ERROR(
                        "extractor_debug", "archive_write_finish_entry failed: '%s'", errorText(lib, writer));
                    break;
                }
            }
        }
    }

    if (reader)
        lib->read_free(reader);
    if (writer)
        lib->write_free(writer);
    return result;
}
