/* Stands in for the client UI: records its pid in $HOME/.Tarnwell/ui.pid once it is ready for
 * signals, then waits until SIGTERM ends it (or, with TARNWELL_UI_IGNORE_TERM=1, until SIGKILL). */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(void)
{
    const char *ignore = getenv("TARNWELL_UI_IGNORE_TERM");
    if (ignore && strcmp(ignore, "1") == 0)
        signal(SIGTERM, SIG_IGN);

    const char *home = getenv("HOME");
    if (!home)
        return 2;
    char path[4096];
    char temp[4200];
    snprintf(path, sizeof path, "%s/.Tarnwell/ui.pid", home);
    snprintf(temp, sizeof temp, "%s.new", path);
    FILE *file = fopen(temp, "w");
    if (!file)
        return 2;
    fprintf(file, "pid=%d\n", (int)getpid());
    if (fclose(file) != 0 || rename(temp, path) != 0)
        return 2;

    for (;;)
        pause();
}
