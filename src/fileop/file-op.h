#pragma once

// File-system operations on byte-string paths. Results: FS_OK (0) success, negative failure (see
// each operation for which of the codes below it gives). Failures are logged in category "file_op_debug".

#include "support/unique-dir.h"
#include "support/unique-fd.h"

#include <cstdint>
#include <string>

enum FSResult {
    FS_OK = 0,
    // A bad argument, a failed status, or a plain failure.
    FS_FAILED = -1,
    // The system refused: a status or mkdir failure, no space or quota, a missing source.
    FS_SYSTEM_ERROR = -2,
    // Failed part way; what was done so far stays.
    FS_INCOMPLETE = -3,
    FS_NAME_TOO_LONG = -100,
};

enum FileType {
    FILE_TYPE_NONE = 0,
    FILE_TYPE_REGULAR = 1,
    FILE_TYPE_DIR = 2,
    FILE_TYPE_LINK = 3,
    FILE_TYPE_DEVICE = 5,
    FILE_TYPE_FIFO = 6,
    FILE_TYPE_SOCKET = 7,
};

struct FSStatInfo {
    std::string path;
    std::string name;
    int type = FILE_TYPE_NONE;
    int32_t mtime = 0;
    int64_t size = 0;
    bool exists = false;
    uint32_t uid = 0;
    uint32_t gid = 0;
    uint32_t mode = 0;
    uint64_t dev = 0;
};

constexpr uint32_t FS_DIR_WITH_INFO = 1;

// Owns its stream: FSCloseDir closes it, and so does the handle's end.
struct FSDirHandle {
    std::string path;
    uint32_t flags = 0;
    UniqueDir stream;
};

struct FSDirEntry {
    std::string name;
    int type = FILE_TYPE_NONE;
    int32_t mtime = 0;
    int64_t size = 0;
};

// Text after the last "/"; the whole path without "/"; empty when the path ends with "/".
std::string FSBaseName(const std::string &path);

// Fills info without following a final link. 0 also for a missing path (exists false);
// -1 empty path; -2 status failure or unknown type.
[[nodiscard]] int FSStat(const std::string &path, FSStatInfo &info);
bool FSExists(const std::string &path);

// 0 when path is a directory afterwards; -1 or -2 on failure.
[[nodiscard]] int FSMKDir(const std::string &path, bool parents);

// 0 success, only once the copy is flushed to the disk and closed; -1 failure; -2 the destination
// ran out of space or quota. The source is removed (remove_source) only after a success.
[[nodiscard]] int CopyFile(
    const std::string &src, const std::string &dst, bool remove_source, bool keep_mode);

// CopyFile without remove_source, for copies of many files: the data is written but not flushed,
// so that a tree pays for one flush (FSFlushEnd) instead of one per file. The kernel copies where it
// can (sharing data blocks on btrfs and XFS). Same results and log lines.
[[nodiscard]] int CopyFileUnflushed(const std::string &src, const std::string &dst, bool keep_mode);

// Makes dst a symbolic link with the text of the link src; an entry at dst that is not a folder is
// replaced. 0, or -1 with an ERROR line.
[[nodiscard]] int FSCopyLink(const std::string &src, const std::string &dst);

// How FSFlushEnd puts the files on the disk: the whole file system at once, each file of the folder
// on its own, or whichever costs less given the other unwritten data of the system.
enum FSFlushMethod {
    FS_FLUSH_AUTO,
    FS_FLUSH_FILE_SYSTEM,
    FS_FLUSH_EACH_FILE,
};

// Flushes at once every file written under a folder between FSFlushBegin and FSFlushEnd. Owns its
// descriptor: FSFlushClose closes it, and so does the handle's end.
struct FSFlushHandle {
    std::string path;
    UniqueFd fd;
    FSFlushMethod method = FS_FLUSH_AUTO;
    // What CopyFileUnflushed had written in this process when the flush began.
    uint64_t filesBefore = 0;
    uint64_t bytesBefore = 0;
};
// The method that FS_FLUSH_AUTO stands for from now on in this process; FS_FLUSH_AUTO (the default)
// chooses at each flush. For tests and benchmarks that compare the methods.
void FSSetAutoFlushMethod(FSFlushMethod method);
// Opens the folder before anything is written, so that a write-back failure in between is seen.
// 0, or -1 with an ERROR line.
[[nodiscard]] int FSFlushBegin(
    const std::string &folder, FSFlushHandle &handle, FSFlushMethod method = FS_FLUSH_AUTO);
// Puts everything written under the folder since FSFlushBegin on the disk, with the folders' entries
// and the folder's own name. 0; -1 (-2 out of space) with an ERROR line.
[[nodiscard]] int FSFlushEnd(FSFlushHandle &handle);
// Flushes the folder's own entries (a rename inside it). 0, or -1 with an ERROR line.
[[nodiscard]] int FSFlushFolder(FSFlushHandle &handle);
void FSFlushClose(FSFlushHandle &handle);

// 0, or -1 when the folder cannot be opened.
[[nodiscard]] int FSOpenDir(const std::string &path, uint32_t flags, FSDirHandle &handle);
// 1 an entry was read; 0 no more entries; -1 the folder could not be read, or the entry's status
// failed (FS_DIR_WITH_INFO only).
[[nodiscard]] int FSReadDir(FSDirHandle &handle, FSDirEntry &entry);
void FSCloseDir(FSDirHandle &handle);

// Rename, or copy and delete across file systems. 0; -1 empty argument; -2 source missing or its status
// failed; -3 failure (partial work stays); -100 a name was too long.
[[nodiscard]] int FSMove(const std::string &src, const std::string &dst);
// 0 removed or nothing there; -1 empty path or status failure; -3 failure. Links are not followed.
[[nodiscard]] int FSRemove(const std::string &path);
// Forgets which pairs of file systems refused a range copy, so that the next copy asks again (tests).
void FSForgetRangeCopyRefusals();

// FSRemove for large trees: the files are unlinked by several threads at once, then the folders
// go as FSRemove takes them. Same results.
[[nodiscard]] int FSRemoveTree(const std::string &path);
