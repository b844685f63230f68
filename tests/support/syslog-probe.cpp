// Runs the log in mode 0 against a private system log: in a mount namespace of its own, a fresh
// /dev holds a datagram socket at /dev/log that this process reads back. Prints each message the
// log sent, one per line, on standard output. Exit 77 when no mount namespace can be made.
//
// Usage: syslog-probe <level file>

#include "support/debug-log.h"

#include <cstdio>
#include <cstring>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
        || mount("tmpfs", "/dev", "tmpfs", 0, "size=64k") != 0) {
        std::perror("private /dev");
        return 77;
    }

    const int sink = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, "/dev/log");
    if (sink < 0 || bind(sink, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        std::perror("/dev/log");
        return 3;
    }

    if (LogSetup(Syslog, "", argv[1], 50, 1) != 0)
        return 4;
    LOG_DEBUG("launcher_debug", "debug line %d", 7);
    LOG_NOTE("service_debug", "not written %d", 5);
    LOG_ERROR("service_debug", "error line %d", 3);

    char message[4096];
    ssize_t length;
    while ((length = recv(sink, message, sizeof message - 1, 0)) > 0) {
        message[length] = '\0';
        // One message per output line: the log's own line end is dropped.
        if (length > 0 && message[length - 1] == '\n')
            message[length - 1] = '\0';
        std::printf("%s\n", message);
    }
    return 0;
}
