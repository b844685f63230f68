#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <string>

// The part of libarchive that the extractor calls, loaded when first needed. No step of a normal
// run extracts anything, and loading libarchive with its compression, ACL, crypto and XML libraries
// at every start would cost each login a few milliseconds and a megabyte or more of memory.
struct ArchiveLibrary {
    decltype(&::archive_error_string) error_string = nullptr;
    decltype(&::archive_read_new) read_new = nullptr;
    decltype(&::archive_read_support_filter_all) read_support_filter_all = nullptr;
    decltype(&::archive_read_support_format_all) read_support_format_all = nullptr;
    decltype(&::archive_read_open_filename) read_open_filename = nullptr;
    decltype(&::archive_read_next_header) read_next_header = nullptr;
    decltype(&::archive_read_data_skip) read_data_skip = nullptr;
    decltype(&::archive_read_extract2) read_extract2 = nullptr;
    decltype(&::archive_read_free) read_free = nullptr;
    decltype(&::archive_write_disk_new) write_disk_new = nullptr;
    decltype(&::archive_write_disk_set_options) write_disk_set_options = nullptr;
    decltype(&::archive_write_finish_entry) write_finish_entry = nullptr;
    decltype(&::archive_write_free) write_free = nullptr;
    decltype(&::archive_entry_pathname) entry_pathname = nullptr;
    decltype(&::archive_entry_set_pathname) entry_set_pathname = nullptr;
    decltype(&::archive_entry_hardlink) entry_hardlink = nullptr;
    decltype(&::archive_entry_set_hardlink) entry_set_hardlink = nullptr;
    decltype(&::archive_entry_filetype) entry_filetype = nullptr;
    decltype(&::archive_entry_size) entry_size = nullptr;
    decltype(&::archive_entry_size_is_set) entry_size_is_set = nullptr;

    // The library, loaded once per process and never unloaded; nullptr when it cannot be loaded or
    // lacks a function (loadError says why).
    static const ArchiveLibrary *get();
    static std::string loadError();
};
