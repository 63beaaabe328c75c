/*
 * A minimal worker for kavreld: in hand-over mode it takes the launcher's
 * pid file over, then runs until it is asked to stop. Install it on the
 * launcher's PATH under the name kavrel.
 */
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <syslog.h>
#include <unistd.h>

#include <kavrel.h>

static volatile sig_atomic_t stopping;

static void on_stop(int sig)
{
    stopping = sig;
}

static void on_failure(int sig)
{
    (void)sig;
    _exitx(1);                         /* runs the cleanup stack first */
}

/* guide-begin */
int main(void)
{
    static const int stops[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};
    struct sigaction sa;
    sigset_t set, old;
    int i;

    openlog("kavrel", LOG_PID, LOG_LPR);
    xstdmsgctl(MSG_SYSLOG);            /* no terminal: report to the log */

    /* The launcher passes fourteen signals on. The requests to stop wait,
     * blocked, until sigsuspend below, so none is lost; the rest (pipe,
     * limits, faults) end the worker at once, through its cleanup. */
    sigemptyset(&set);
    for (i = 0; i < 4; i++)
        sigaddset(&set, stops[i]);
    sigprocmask(SIG_BLOCK, &set, &old);
    sigxkill(on_failure);
    sa.sa_handler = on_stop;
    sa.sa_mask = set;
    sa.sa_flags = 0;
    for (i = 0; i < 4; i++)
        sigaction(stops[i], &sa, NULL);

    /* Hand-over mode: the launcher, our parent, waits for this. */
    if (getxenv("KAVREL_SVC", NULL, "daemon", NULL) != NULL &&
        pidflock(KAVREL_PIDFILE_PATH, PIDF_TAKEOVER, (int)getppid()) == -1)
        fail("take-over of %s failed with %d", KAVREL_PIDFILE_PATH, errno);

    note("worker %ld running", (long)getpid());
    while (!stopping)
        sigsuspend(&old);
    exit(0);                           /* removes the pid file */
}
/* guide-end */
