/* fta_probe PATH FLAGS: one transaction on PATH, its new content "new\n",
 * ended with closefta(FLAGS), so that a tracer sees the calls of exactly one
 * commit or discard. Prints "rc errno". */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "kavrel.h"

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: fta_probe PATH FLAGS\n");
        return 2;
    }
    ftaent *h = openfta(argv[1]);
    if (h == NULL) {
        printf("open %d\n", errno);
        return 1;
    }
    if (write(h->ftafd, "new\n", 4) != 4)
        return 1;
    errno = 0;
    int rc = closefta(h, (int)strtol(argv[2], NULL, 0));
    printf("%d %d\n", rc, rc == 0 ? 0 : errno);
    return 0;
}
