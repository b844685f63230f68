// Runs one file operation in its own process, so that a test can run it as another user.
//   fileop-helper probe               prints "ready"
//   fileop-helper remove <path>       prints the result of FSRemove
//   fileop-helper remove-tree <path>  prints the result of FSRemoveTree
//   fileop-helper walk-info <path>    prints the result of each FSReadDir with FS_DIR_WITH_INFO
//   fileop-helper flush-each <path>   prints the result of FSFlushEnd flushing each file below path
// Log lines go to standard error, where the log writes by default.

#include "fileop/file-op.h"

#include <cstdio>
#include <cstring>

int main(int argc, char **argv)
{
    if (argc == 2 && strcmp(argv[1], "probe") == 0) {
        printf("ready\n");
        return 0;
    }
    if (argc != 3)
        return 2;
    if (strcmp(argv[1], "remove") == 0) {
        printf("%d\n", FSRemove(argv[2]));
        return 0;
    }
    if (strcmp(argv[1], "remove-tree") == 0) {
        printf("%d\n", FSRemoveTree(argv[2]));
        return 0;
    }
    if (strcmp(argv[1], "walk-info") == 0) {
        FSDirHandle handle;
        if (FSOpenDir(argv[2], FS_DIR_WITH_INFO, handle) != 0) {
            printf("open failed\n");
            return 0;
        }
        FSDirEntry entry;
        int rc;
        while ((rc = FSReadDir(handle, entry)) == 1)
            printf("1 %s\n", entry.name.c_str());
        printf("%d\n", rc);
        FSCloseDir(handle);
        return 0;
    }
    if (strcmp(argv[1], "flush-each") == 0) {
        FSFlushHandle flush;
        if (FSFlushBegin(argv[2], flush, FS_FLUSH_EACH_FILE) != 0) {
            printf("begin failed\n");
            return 0;
        }
        printf("%d\n", FSFlushEnd(flush));
        FSFlushClose(flush);
        return 0;
    }
    return 2;
}
