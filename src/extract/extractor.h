#pragma once

#include <string>

// Unpacks an archive (any format and filter libarchive reads) below a destination folder, with one
// progress report per written entry through Notify_Adapter.
class Extractor
{
public:
    void SetArchivePath(const std::string &path);
    void SetDestination(const std::string &path);

    // Number of entries (0 or more), or -1 on failure.
    [[nodiscard]] int CountEntries();
    // 0 when every entry was written, -1 on any failure. Leaves what was written on failure.
    [[nodiscard]] int Extract();

private:
    // What the counting pass learns: the number of entries (-1 when the archive cannot be read), the
    // declared sizes of the file entries, each rounded up to whole blocks of blockSize, and the first
    // file entry that declares none.
    struct Counted {
        int entries = -1;
        unsigned long long bytes = 0;
        std::string undeclared;
    };
    Counted countPass(unsigned long blockSize);
    // The number of entries when their declared sizes fit the destination's file system, else -1.
    int countWhatFits();

    std::string destination;
    std::string archivePath;
};
