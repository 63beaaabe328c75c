/*
 * kavrel: an example worker for the kavreld launcher, and the template for
 * a real one.
 *
 * The launcher starts it in a session of its own with argument 0
 * "kavreld2", the launcher's remaining arguments, "/dev/null" on its
 * standard descriptors, and KAVREL_SVC in its environment.
 *
 * In hand-over mode (KAVREL_SVC holds "daemon") the launcher waits until the
 * worker has taken its pid file over and then leaves; the worker does so
 * with pidflock(path, PIDF_TAKEOVER, getppid()) while the launcher, its
 * parent, is still alive. From then on the file names the worker, and the
 * library removes it when the worker exits. In supervisor mode the launcher
 * keeps the file and forwards SIGTERM; the worker just runs.
 *
 * The worker reports through the library's messages to the system log and
 * leaves through exit(), so that the cleanup stack runs.
 */
#define _POSIX_C_SOURCE 200809L /* sigset_t and the POSIX calls under -std=c99 */
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <syslog.h>
#include <unistd.h>

#include "kavrel.h"

#ifndef KAVREL_PIDFILE_PATH
#define KAVREL_PIDFILE_PATH "/var/run/kavreld.pid"
#endif

static volatile sig_atomic_t stopping;

static void on_term(int sig)
{
    (void)sig;
    stopping = 1;
}

int main(int argc, char **argv)
{
    const char *pidfile = KAVREL_PIDFILE_PATH;
    int handover = getxenv("KAVREL_SVC", NULL, "daemon", NULL) != NULL;
    sigset_t term, old;

    (void)argc;
    (void)argv;
    openlog("kavrel", LOG_PID | LOG_NDELAY, LOG_LPR);
    xstdmsgctl(MSG_SYSLOG);

    /* SIGTERM stays blocked except while the worker waits for it, so that
     * one arriving between the test and the wait is not lost. */
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_BLOCK, &term, &old);
    signal(SIGTERM, on_term);

    if (handover && *pidfile != '\0' &&
        pidflock(pidfile, PIDF_TAKEOVER, (int)getppid()) == -1)
        fail("take-over of pid file \"%s\" failed with %d", pidfile, errno);

    note("worker %ld running in %s mode", (long)getpid(),
         handover ? "hand-over" : "supervised");
    while (!stopping)
        sigsuspend(&old);
    note("worker %ld stopping on SIGTERM", (long)getpid());
    exit(0);
}
