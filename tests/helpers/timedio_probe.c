/* A program for tracing the timed reads: "timedio_probe block" or
 * "timedio_probe nonblock" waits in bread on an empty pipe (blocking or
 * non-blocking read end, writer open) until its one-second limit is up.
 * The call stands between two writes to descriptor -1, "begin" and "end",
 * which mark it in a trace. Exits 0 when bread failed with ETIME. */
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "kavrel.h"

static void mark(const char *text)
{
    if (write(-1, text, strlen(text)) < 0) {
        /* the failure is the point: it only shows in the trace */
    }
}

int main(int argc, char **argv)
{
    int p[2];
    char buf[4];
    int rc, err;

    if (argc != 2 || pipe(p) != 0)
        return 2;
    if (strcmp(argv[1], "nonblock") == 0)
        fcntl(p[0], F_SETFL, fcntl(p[0], F_GETFL) | O_NONBLOCK);
    else if (strcmp(argv[1], "block") != 0)
        return 2;
    mark("begin");
    errno = 0;
    rc = bread(p[0], buf, sizeof buf, 1);
    err = errno;
    mark("end");
    return rc == -1 && err == ETIME ? 0 : 1;
}
