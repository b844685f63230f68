/*
 * Loads libarchive by its soname on first use and fills an ArchiveLibrary table of function
 * pointers from it. The single Loaded object inside loaded() does the dlopen and every dlsym in
 * its constructor. get and loadError both read that object, so whichever is called first pays for
 * the loading, and a failure is kept and answered the same way on every later call.
 */
#include "extract/archive-library.h"

#include <dlfcn.h>

#include <string>

// The soname the build's headers belong to: libarchive 3 is libarchive.so.13.
static_assert(ARCHIVE_VERSION_NUMBER >= 3000000 && ARCHIVE_VERSION_NUMBER < 4000000,
    "the library is loaded by the soname of libarchive 3");

namespace {

template <typename Function> bool resolve(void *library, const char *name, Function &function)
{
    function = reinterpret_cast<Function>(dlsym(library, name));
    return function != nullptr;
}

std::string lastError()
{
    // dlerror returns null when no error was recorded since its last call, hence the fallback
    // text.
    const char *text = dlerror();
    return text ? text : "(no error text)";
}

// Loads the library and resolves every function; ok stays false, with the reason in error, when
// either fails. The library stays loaded for the life of the process.
struct Loaded {
    ArchiveLibrary api;
    bool ok = false;
    std::string error;

    Loaded()
    {
        // RTLD_NOW binds all of the library's symbols here, so an unresolvable dependency fails at
        // this call and not inside a later archive call; RTLD_LOCAL keeps its symbols out of the
        // global lookup.
        void *library = dlopen("libarchive.so.13", RTLD_NOW | RTLD_LOCAL);
        if (!library) {
            error = lastError();
            return;
        }
        // The && chain stops at the first name dlsym cannot find, so the dlerror read below
        // describes that name.
        ok = resolve(library, "archive_error_string", api.error_string)
            && resolve(library, "archive_read_new", api.read_new)
            && resolve(library, "archive_read_support_filter_all", api.read_support_filter_all)
            && resolve(library, "archive_read_support_format_all", api.read_support_format_all)
            && resolve(library, "archive_read_open_filename", api.read_open_filename)
            && resolve(library, "archive_read_next_header", api.read_next_header)
            && resolve(library, "archive_read_data_skip", api.read_data_skip)
            && resolve(library, "archive_read_extract2", api.read_extract2)
            && resolve(library, "archive_read_free", api.read_free)
            && resolve(library, "archive_write_disk_new", api.write_disk_new)
            && resolve(library, "archive_write_disk_set_options", api.write_disk_set_options)
            && resolve(library, "archive_write_finish_entry", api.write_finish_entry)
            && resolve(library, "archive_write_free", api.write_free)
            && resolve(library, "archive_entry_pathname", api.entry_pathname)
            && resolve(library, "archive_entry_set_pathname", api.entry_set_pathname)
            && resolve(library, "archive_entry_hardlink", api.entry_hardlink)
            && resolve(library, "archive_entry_set_hardlink", api.entry_set_hardlink)
            && resolve(library, "archive_entry_filetype", api.entry_filetype)
            && resolve(library, "archive_entry_size", api.entry_size)
            && resolve(library, "archive_entry_size_is_set", api.entry_size_is_set);
        if (!ok)
            error = lastError();
    }
};

const Loaded &loaded()
{
    // Built once, thread-safely; a failed load is never retried, so get keeps returning nullptr.
    static const Loaded library;
    return library;
}

}  // namespace

const ArchiveLibrary *ArchiveLibrary::get()
{
    return loaded().ok ? &loaded().api : nullptr;
}

std::string ArchiveLibrary::loadError()
{
    return loaded().error;
}
