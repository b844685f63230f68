#pragma once

// Replaces open, openat, flock, read, write, copy_file_range, fsync, close, syncfs, opendir, readdir,
// readdir64, closedir, unlink, unlinkat and rmdir of the C library for the suites that link it, to make
// them fail the way real ones do on a bad disk. Every call is passed on unchanged until a test switches
// a fault on; every switch is off while all its bits are zero, as they are before the program's
// constructors have run. Link it only into a suite of its own: every call of the program goes through it.

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

struct Faults {
    // One file copy: the calls on the open source and destination (matched by path) fail at a chosen
    // call while `armed`.
    std::atomic<bool> armed { false };
    std::string src;
    std::string dst;
    int readFailAt = -1;  // index of the source read that fails
    int readErrno = 0;
    int writeFailAt = -1;  // index of the destination write that fails; errno 0: it returns 0
    int writeErrno = 0;
    bool shortWrites = false;
    int rangeFailAt = -1;  // index of the range copy from source to destination that fails
    int rangeErrno = 0;
    int rangeCalls = 0;
    int fsyncErrno = 0;
    int closeErrno = 0;
    int readCalls = 0;
    int writeCalls = 0;
    int srcCloses = 0;
    int dstCloses = 0;
    int dstFsyncs = 0;
    std::vector<size_t> requested;
    std::vector<ssize_t> got;

    // Folder reads. Untyped: every entry reports DT_UNKNOWN, as on file systems that leave the type
    // out. Sorted: entries come in name order, so that a test can tell which one a copy meets first.
    // failFolderRead: after readsBeforeFailure entries one folder read fails with EIO.
    bool reportUntyped = false;
    bool sortedEntries = false;
    int untypedReported = 0;
    bool failFolderRead = false;
    int readsBeforeFailure = 0;
    // Not empty: writes and range copies to files whose name begins with this fail with EIO.
    std::string failWritesTo;
    // Non-zero: every syncfs, or every fsync of a folder, fails with this error.
    int syncfsErrno = 0;
    int folderFsyncErrno = 0;
    int syncfsCalls = 0;
    int fileFsyncCalls = 0;

    // Not empty: unlink, unlinkat and rmdir of paths below this folder fail with unlinkErrno.
    std::string failRemovalsUnder;
    int unlinkErrno = 0;
    // Not empty: flock on a file in this folder, or on the folder itself, fails with flockErrno, as
    // on a network home that keeps no locks.
    std::string failFlockUnder;
    int flockErrno = 0;
    // Not empty: the hookAt-th open or opendir of this path (counting from 1) first runs hook, once;
    // a test makes there a change that must land in the middle of a copy or a wait.
    std::string hookPath;
    int hookAt = 1;
    int hookCalls = 0;
    std::function<void()> hook;

    // Every fault off and every count zero.
    void reset();
};

extern Faults faults;
