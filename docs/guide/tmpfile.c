/* Temporary files: named and removed at exit, or anonymous. */
#include <errno.h>
#include <stdio.h>
#include <unistd.h>

#include <kavrel.h>

int main(void)
{
    /* guide-begin */
    char path[4096];   /* strlen(dir) + strlen(prefix) + 7 bytes suffice */
    int fd, anon;

    /* $TMPDIR/jobXXXXX, mode 0640 exactly, removed when we exit. */
    fd = tmpnfd(NULL, "job", path, 0640);
    if (fd == -1)
        fail("tmpnfd failed with %d", errno);
    if (write(fd, "spool data\n", 11) != 11)
        fail("write failed with %d", errno);
    printf("made %s\n", path);

    /* Keep this one: release it from the clean-up at exit. */
    tmpnclr(path, 0);
    unlink(path);      /* ... and it is ours to remove */

    anon = tmpfd();    /* no name at all: gone with its descriptor */
    if (anon == -1)
        fail("tmpfd failed with %d", errno);
    close(anon);
    close(fd);
    /* guide-end */
    return 0;
}
