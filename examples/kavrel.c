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
 * with pidflock(KAVREL_PIDFILE_PATH, PIDF_TAKEOVER, getppid()) while the
 * launcher, its parent, is still alive. From then on the file names the
 * worker, and the library removes it when the worker exits. In supervisor
 * mode the launcher keeps the file and passes signals on; the worker just
 * runs. KAVREL_PIDFILE_PATH, from kavrel.h, is the pid file the installed
 * library was built with.
 *
 * The launcher passes fourteen signals on. SIGTERM, SIGINT, SIGHUP and
 * SIGQUIT ask the worker to stop: it leaves its loop and exits through
 * exit(), so that the cleanup stack runs. The others (SIGPIPE, SIGXCPU,
 * SIGXFSZ and the faults) mean it cannot go on: it ends from the handler
 * through _exitx, which runs the cleanup stack too, with status 1. Either
 * way the pid file goes.
 *
 * The worker reports through the library's messages to the system log.
 */
#define _POSIX_C_SOURCE 200809L /* sigset_t and the POSIX calls under -std=c99 */
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <syslog.h>
#include <unistd.h>

#include "kavrel.h"

static const int stop_signals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};
static volatile sig_atomic_t stopping;

static void on_stop(int sig)
{
    stopping = sig;
}

/* _exitx blocks every signal before it runs the stack, and it is the first
 * thing this handler does, so the handlers sigxkill installs (signal(2):
 * only the caught signal blocked meanwhile) are enough here. */
static void on_failure(int sig)
{
    (void)sig;
    _exitx(1);
}

int main(int argc, char **argv)
{
    const char *pidfile = KAVREL_PIDFILE_PATH;
    int handover = getxenv("KAVREL_SVC", NULL, "daemon", NULL) != NULL;
    struct sigaction stop;
    sigset_t stops, old;
    size_t i;

    (void)argc;
    (void)argv;
    openlog("kavrel", LOG_PID | LOG_NDELAY, LOG_LPR);
    xstdmsgctl(MSG_SYSLOG);

    /* The requests to stop stay blocked except while the worker waits for
     * them, so that one arriving between the test and the wait is not
     * lost; each blocks the others while its handler runs. */
    sigemptyset(&stops);
    for (i = 0; i < sizeof stop_signals / sizeof stop_signals[0]; i++)
        sigaddset(&stops, stop_signals[i]);
    sigprocmask(SIG_BLOCK, &stops, &old);
    sigxkill(on_failure);
    stop.sa_handler = on_stop;
    stop.sa_mask = stops;
    stop.sa_flags = 0;
    for (i = 0; i < sizeof stop_signals / sizeof stop_signals[0]; i++)
        sigaction(stop_signals[i], &stop, NULL);

    if (handover && *pidfile != '\0' &&
        pidflock(pidfile, PIDF_TAKEOVER, (int)getppid()) == -1)
        fail("take-over of pid file \"%s\" failed with %d", pidfile, errno);

    note("worker %ld running in %s mode", (long)getpid(),
         handover ? "hand-over" : "supervised");
    while (!stopping)
        sigsuspend(&old);
    note("worker %ld stopping on signal %d", (long)getpid(), (int)stopping);
    exit(0);
}
