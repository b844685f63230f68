/* Sample client UI: records its process id where the launcher looks for it, then waits to be told
 * to end. With TARNWELL_UI_IGNORE_TERM=1 it ignores SIGTERM, which is how a hung client behaves. */

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static volatile sig_atomic_t terminate_requested = 0;

static void on_term(int sig)
{
    (void)sig;
    terminate_requested = 1;
}

/* The launcher keeps its per-user folder under XDG_DATA_HOME on the Deepin desktop (when that is an
 * absolute path) and under the home folder elsewhere; the pid file must be where the launcher reads
 * it. */
static const char *user_base(void)
{
    const char *desktop = getenv("XDG_CURRENT_DESKTOP");
    const char *data_home = getenv("XDG_DATA_HOME");
    if (desktop && strcmp(desktop, "Deepin") == 0 && data_home && data_home[0] == '/')
        return data_home;
    const char *home = getenv("HOME");
    return home && *home ? home : NULL;
}

static int write_all(int fd, const char *buf, size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, buf, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        buf += n;
        len -= (size_t)n;
    }
    return 0;
}

/* Written to a temporary name and renamed, so that a reader never sees a half-written file. */
static int write_pid_file(void)
{
    const char *base = user_base();
    if (!base) {
        fprintf(stderr, "ostrel-ui: no home folder\n");
        return -1;
    }
    char dir[4096], path[4096], tmp[4096], line[64];
    if (snprintf(dir, sizeof dir, "%s/.Tarnwell", base) >= (int)sizeof dir
        || snprintf(path, sizeof path, "%s/ui.pid", dir) >= (int)sizeof path
        || snprintf(tmp, sizeof tmp, "%s/.ui.pid.%ld", dir, (long)getpid()) >= (int)sizeof tmp) {
        fprintf(stderr, "ostrel-ui: path too long\n");
        return -1;
    }
    if (mkdir(dir, 0777) != 0 && errno != EEXIST) {
        fprintf(stderr, "ostrel-ui: mkdir '%s': %s\n", dir, strerror(errno));
        return -1;
    }
    int fd;
    do {
        fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        fprintf(stderr, "ostrel-ui: open '%s': %s\n", tmp, strerror(errno));
        return -1;
    }
    int len = snprintf(line, sizeof line, "pid=%ld\n", (long)getpid());
    int failed = write_all(fd, line, (size_t)len) != 0 || fsync(fd) != 0;
    int saved = errno;
    if (close(fd) != 0 && !failed) {
        failed = 1;
        saved = errno;
    }
    if (!failed && rename(tmp, path) != 0) {
        failed = 1;
        saved = errno;
    }
    if (failed) {
        fprintf(stderr, "ostrel-ui: writing '%s': %s\n", path, strerror(saved));
        unlink(tmp);
        return -1;
    }
    return 0;
}

int main(void)
{
    /* Handlers first: the pid file invites a SIGTERM, which must not find the default action. */
    const char *ignore = getenv("TARNWELL_UI_IGNORE_TERM");
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = (ignore && strcmp(ignore, "1") == 0) ? SIG_IGN : on_term;
    if (sigaction(SIGTERM, &sa, NULL) != 0) {
        perror("ostrel-ui: sigaction");
        return 1;
    }

    /* Block SIGTERM until sigsuspend so that a signal arriving between the test and the wait is
     * not lost. */
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigprocmask(SIG_BLOCK, &block, &old);

    /* Without a pid file the UI still runs; only stopping it needs the file. */
    write_pid_file();

    while (!terminate_requested)
        sigsuspend(&old);
    return 0;
}
