/* Process spawning: a child with pipes, a command line, a missing program. */
#include <errno.h>
#include <stdio.h>
#include <sys/wait.h>

#include <kavrel.h>

int main(void)
{
    /* guide-begin */
    pproc p;
    char line[64];
    int status;

    /* sort reads our pipe and writes to another; LANG=POSIX for it. */
    if (pspawn(&p, PS_IN_PIPE | PS_OUT_PIPE | PS_POSIX,
               "sort", "sort", (char *)NULL) == -1)
        fail("pspawn failed with %d", errno);
    fputs("pear\napple\nfig\n", p.in);
    fclose(p.in);                      /* sort sees the end of its input */
    while (fscanrow(line, sizeof line, p.out) != NULL)
        printf("sorted: %s", line);
    fclose(p.out);
    waitpid(p.pid, &status, 0);

    /* One command line, split on white space; no shell, no quoting. */
    pspawn(&p, PS_CMDLINE, NULL, "test -d /");
    waitpid(p.pid, &status, 0);
    printf("test -d / exited with %d\n", WEXITSTATUS(status));        /* 0 */

    /* A program that is not on PATH: the child exits with 69. */
    pspawn(&p, 0, "no-such-program", "no-such-program", (char *)NULL);
    waitpid(p.pid, &status, 0);
    printf("no-such-program exited with %d\n", WEXITSTATUS(status));  /* 69 */
    /* guide-end */
    return WEXITSTATUS(status) == 69 ? 0 : 1;
}
