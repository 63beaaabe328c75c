/* Timed reads and writes on a pipe. */
#include <errno.h>
#include <stdio.h>
#include <unistd.h>

#include <kavrel.h>

int main(void)
{
    /* guide-begin */
    int fds[2];
    char buf[16];
    int n;

    if (pipe(fds) == -1)
        fail("pipe failed with %d", errno);
    if (bwrite(fds[1], "hello", 5, 1) != 5)  /* all 5, within 1 s */
        fail("bwrite failed with %d", errno);
    n = bread(fds[0], buf, 5, 1);           /* exactly 5 bytes */
    printf("read %d: %.5s\n", n, buf);

    if (nread(fds[0], buf, sizeof buf, 0) == -1 && errno == ETIME)
        printf("nothing there, and no waiting\n");
    close(fds[1]);
    n = nread(fds[0], buf, sizeof buf, 1);  /* 0: end of file */
    printf("after the writer closed: %d\n", n);
    close(fds[0]);
    /* guide-end */
    return n == 0 ? 0 : 1;
}
