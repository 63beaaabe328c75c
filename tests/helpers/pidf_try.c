/* pidf_try OP PATH [HOLDER]: one pidflock call, so that a tracer sees the
 * calls of exactly one creation or take-over. Prints "rc errno" and ends
 * through exit, which removes a file it created. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include "kavrel.h"

int main(int argc, char **argv)
{
    if (argc < 3 || argc > 4) {
        fprintf(stderr, "usage: pidf_try OP PATH [HOLDER]\n");
        return 2;
    }
    int op = (int)strtol(argv[1], NULL, 0);
    errno = 0;
    int rc = argc == 4 ? pidflock(argv[2], op, atoi(argv[3])) : pidflock(argv[2], op);
    printf("%d %d\n", rc, rc == 0 ? 0 : errno);
    return 0;
}
