// Copies a file or a whole tree with the file operations, as the per-user installation does:
// folders by FSMKDir, files by CopyFile (each flushed to the disk), entries found by FSReadDir.
//   bench-copy-driver <source> <destination>
// Exit status 0 when everything was copied, 1 otherwise.

#include "fileop/file-op.h"

#include <cstdio>
#include <string>

namespace {

int CopyTree(const std::string &src, const std::string &dst)
{
    if (FSMKDir(dst, true) != 0)
        return -1;
    FSDirHandle handle;
    if (FSOpenDir(src, 0, handle) != 0)
        return -1;
    int result = 0;
    FSDirEntry entry;
    while (result == 0 && FSReadDir(handle, entry) == 1) {
        if (entry.name == "." || entry.name == "..")
            continue;
        const std::string from = src + "/" + entry.name;
        const std::string to = dst + "/" + entry.name;
        if (entry.type == FILE_TYPE_DIR)
            result = CopyTree(from, to);
        else if (entry.type == FILE_TYPE_REGULAR)
            result = CopyFile(from, to, false, true);
    }
    FSCloseDir(handle);
    return result;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s <source> <destination>\n", argv[0]);
        return 2;
    }
    FSStatInfo info;
    if (FSStat(argv[1], info) != 0 || !info.exists)
        return 1;
    const int rc
        = info.type == FILE_TYPE_DIR ? CopyTree(argv[1], argv[2]) : CopyFile(argv[1], argv[2], false, true);
    return rc == 0 ? 0 : 1;
}
