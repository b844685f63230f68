// The floor of the installation benchmark: copies a tree with plain reads and writes, flushes the
// destination's file system once (syncfs), then writes the top folder's INFO last (INFO.part,
// fsync, rename, fsync of the folder). No logging, no checks beyond the system calls' results.
// With "fsync-pass" the flush is a second pass instead: every copied file reopened and fsynced.
//   bench-flush-once-floor SRC DST [fsync-pass]
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

char buffer[1 << 17];
std::vector<std::string> written;

bool fail(const std::string &what)
{
    std::fprintf(stderr, "%s: %s\n", what.c_str(), std::strerror(errno));
    return false;
}

bool copyFile(const std::string &src, const std::string &dst, bool flush)
{
    const int in = open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return fail(src);
    struct stat st;
    fstat(in, &st);
    const int out = open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777);
    if (out < 0) {
        close(in);
        return fail(dst);
    }
    bool ok = true;
    for (;;) {
        const ssize_t got = read(in, buffer, sizeof buffer);
        if (got <= 0) {
            ok = got == 0 || fail(src);
            break;
        }
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = write(out, buffer + done, static_cast<size_t>(got - done));
            if (put <= 0) {
                ok = fail(dst);
                break;
            }
            done += put;
        }
        if (!ok)
            break;
    }
    close(in);
    if (ok && flush && fsync(out) != 0)
        ok = fail(dst);
    if (close(out) != 0)
        ok = fail(dst);
    written.push_back(dst);
    return ok;
}

bool copyTree(const std::string &src, const std::string &dst, bool top)
{
    if (mkdir(dst.c_str(), 0777) != 0 && errno != EEXIST)
        return fail(dst);
    DIR *dir = opendir(src.c_str());
    if (!dir)
        return fail(src);
    bool ok = true;
    while (const dirent *d = readdir(dir)) {
        const std::string name = d->d_name;
        if (name == "." || name == ".." || (top && name == "INFO"))
            continue;
        ok = d->d_type == DT_DIR ? copyTree(src + "/" + name, dst + "/" + name, false)
                                 : copyFile(src + "/" + name, dst + "/" + name, false);
        if (!ok)
            break;
    }
    closedir(dir);
    return ok;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: %s SRC DST [fsync-pass]\n", argv[0]);
        return 2;
    }
    const std::string src = argv[1];
    const std::string dst = argv[2];
    if (mkdir(dst.c_str(), 0777) != 0 && errno != EEXIST)
        return fail(dst), 1;
    const int folder = open(dst.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0 || !copyTree(src, dst, true))
        return 1;
    if (argc == 4) {
        for (const std::string &path : written) {
            const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || fsync(fd) != 0)
                return fail(path), 1;
            close(fd);
        }
    } else if (syncfs(folder) != 0) {
        return fail("syncfs"), 1;
    }
    if (!copyFile(src + "/INFO", dst + "/INFO.part", true)
        || rename((dst + "/INFO.part").c_str(), (dst + "/INFO").c_str()) != 0 || fsync(folder) != 0)
        return fail("INFO"), 1;
    close(folder);
    return 0;
}
