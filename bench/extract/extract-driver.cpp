// bench-extract-driver ARCHIVE DESTINATION: unpacks the archive as the service would, exit status 0 on
// success.

#include "extract/extractor.h"
#include "support/ui-string.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/stat.h>

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s ARCHIVE DESTINATION\n", argv[0]);
        return 2;
    }
    // The service creates the destination before it extracts.
    if (mkdir(argv[2], 0755) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "mkdir %s: %s\n", argv[2], std::strerror(errno));
        return 1;
    }
    fillUiStrings();
    Extractor extractor;
    extractor.SetArchivePath(argv[1]);
    extractor.SetDestination(argv[2]);
    return extractor.Extract() == 0 ? 0 : 1;
}
