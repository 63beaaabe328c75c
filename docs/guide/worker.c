/*
 * A minimal worker for kavreld: in hand-over mode it takes the launcher's
 * pid file over, then runs until SIGTERM. Install it on the launcher's PATH
 * under the name kavrel.
 */
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <syslog.h>
#include <unistd.h>

#include <kavrel.h>

#ifndef PIDFILE
#define PIDFILE "/var/run/kavreld.pid" /* the path built into the library */
#endif

static volatile sig_atomic_t stopping;

static void on_term(int sig)
{
    (void)sig;
    stopping = 1;
}

/* guide-begin */
int main(void)
{
    sigset_t term, old;

    openlog("kavrel", LOG_PID, LOG_LPR);
    xstdmsgctl(MSG_SYSLOG);            /* no terminal: report to the log */

    /* SIGTERM waits, blocked, until sigsuspend below, so none is lost. */
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_BLOCK, &term, &old);
    signal(SIGTERM, on_term);

    /* Hand-over mode: the launcher, our parent, waits for this. */
    if (getxenv("KAVREL_SVC", NULL, "daemon", NULL) != NULL &&
        pidflock(PIDFILE, PIDF_TAKEOVER, (int)getppid()) == -1)
        fail("take-over of %s failed with %d", PIDFILE, errno);

    note("worker %ld running", (long)getpid());
    while (!stopping)
        sigsuspend(&old);
    exit(0);                           /* removes the pid file */
}
/* guide-end */
