/* Descriptor shifting: standard output into a file for a while. */
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <kavrel.h>

int main(void)
{
    /* guide-begin */
    stdfds save;
    int fd, null, err;

    fd = open("shift.log", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    fflush(stdout);
    if (fd == -1 || pstack(&save, -1, fd, -1) == -1)   /* fd onto 1, closed */
        fail("cannot redirect standard output");
    printf("this line goes to shift.log\n");
    fflush(stdout);
    pstack(NULL, save.in, save.out, save.err);   /* the old one back */
    printf("back on the old standard output\n");

    /* pshift: one descriptor, keeping a copy of what it was. */
    null = open("/dev/null", O_WRONLY);
    err = pshift(2, null, PSH_SAVE | PSH_CLOSE);  /* err: the old stderr */
    fprintf(stderr, "lost in /dev/null\n");
    pshift(2, err, PSH_CLOSE);
    fprintf(stderr, "standard error is back\n");
    /* guide-end */
    return 0;
}
