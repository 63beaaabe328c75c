/* Signal-safe messages: from a handler and from a child before exec. */
#include <errno.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <kavrel.h>

/* guide-begin */
static void on_alarm(int sig)
{
    _note("signal %d handled", sig);   /* one write(2), no stdio */
}

int main(void)
{
    pid_t pid;
    int status;

    signal(SIGALRM, on_alarm);
    raise(SIGALRM);

    pid = fork();
    if (pid == 0) {
        if (chdir("/nonexistent") == -1)
            _failx(71, "chdir failed with %d", errno);  /* _exitx(71) */
        _exit(0);
    }
    waitpid(pid, &status, 0);
    note("the child exited with %d", WEXITSTATUS(status));   /* 71 */
    return WEXITSTATUS(status) == 71 ? 0 : 1;
}
/* guide-end */
