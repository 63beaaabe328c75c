/* Pid files: create, read, and hand over to another process. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <kavrel.h>

int main(void)
{
    /* guide-begin */
    const char *path = "guide.pid";
    pid_t parent = getpid(), child;
    int status;

    if (pidflock(path, PIDF_CREATE) == -1)
        fail("creation of %s failed with %d", path, errno);
    printf("the file names us: %d\n", pidfstat(path) == parent);
    if (pidflock(path, PIDF_CREATE) == -1 && errno == EBUSY)
        printf("a second creation finds a live owner\n");

    /* The hand-over: a child takes the file from its live parent... */
    fflush(stdout);
    child = fork();
    if (child == 0) {
        if (pidflock(path, PIDF_TAKEOVER, (int)parent) == -1)
            _failx(1, "take-over failed with %d", errno);
        exit(0);                  /* ...and removes it at its exit */
    }
    waitpid(child, &status, 0);
    pidflock(path, PIDF_DETACH);  /* the parent lets go, removing nothing */
    printf("after the child: %s\n",
           access(path, F_OK) == 0 ? "still there" : "removed");
    /* guide-end */
    return status == 0 ? 0 : 1;
}
