/* clock_probe DIR: what a process whose wall clock the test has moved
 * writes: its time stamp, an error line stamped through the stdio
 * messages and one through the signal-safe ones (both on standard error),
 * and the name of a temporary file made in DIR and released again.
 * Prints "stamp <tstamp>" and "tmp <path>" on standard output. */
#include <limits.h>
#include <stdio.h>
#include <unistd.h>

#include "kavrel.h"

int main(int argc, char **argv)
{
    char buf[64];
    char path[PATH_MAX];
    if (argc != 2) {
        fprintf(stderr, "usage: clock_probe DIR\n");
        return 2;
    }
    printf("stamp %s\n", tstamp(buf));
    _msgctl(MSG_FORMAT | MSG_TSTAMP);
    emsg("stdio line");
    fflush(stderr);
    _emsg("safe line");
    int fd = tmpnfd(argv[1], "late", path, 0600);
    if (fd < 0 || tmpnclr(path, TMPN_UNLINK) != 0)
        return 1;
    close(fd);
    printf("tmp %s\n", path);
    return 0;
}
