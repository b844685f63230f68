#include "extract/extractor.h"

#include "extract/archive-library.h"
#include "extract/notify-adapter.h"
#include "support/debug-log.h"
#include "support/ui-string.h"

#include <climits>
#include <cstdlib>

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

    const int total = CountEntries();
    if (total <= 0) {
        LOG_ERROR("extractor_debug", "Failed to calculate total file numbers, ret: %d", total);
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
