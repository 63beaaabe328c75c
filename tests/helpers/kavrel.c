/*
 * A worker for the launcher's tests. It is started as "kavrel" from PATH and
 * runs the steps listed in KAVREL_TEST_WORKER, separated by commas:
 *   report      write what it sees (arguments, ids, standard descriptors)
 *               to the file KAVREL_TEST_REPORT, whole or not at all
 *   takeover    take the pid file KAVREL_TEST_PIDFILE over from the parent
 *   wait        wait for SIGTERM
 *   cont        wait until it has been continued (SIGCONT), as after a stop
 *   sleep:MS    pause MS milliseconds
 *   killself    end by SIGKILL
 *   exit:N      exit with status N (the cleanup stack runs)
 */
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "kavrel.h"

static volatile sig_atomic_t terminated, continued;

static void on_term(int sig)
{
    (void)sig;
    terminated = 1;
}

static void on_cont(int sig)
{
    (void)sig;
    continued = 1;
}

static void report(int argc, char **argv)
{
    const char *path = getenv("KAVREL_TEST_REPORT");
    char tmp[PATH_MAX];
    FILE *f;
    int i;
    if (path == NULL)
        return;
    snprintf(tmp, sizeof tmp, "%s.part", path);
    f = fopen(tmp, "w");
    if (f == NULL)
        return;
    fprintf(f, "pid=%ld\nppid=%ld\nsid=%ld\npgid=%ld\nargc=%d\n", (long)getpid(),
            (long)getppid(), (long)getsid(0), (long)getpgrp(), argc);
    for (i = 0; i < argc; i++)
        fprintf(f, "arg%d=%s\n", i, argv[i]);
    for (i = 0; i <= 2; i++) {
        char link[64], target[PATH_MAX];
        ssize_t n;
        snprintf(link, sizeof link, "/proc/self/fd/%d", i);
        n = readlink(link, target, sizeof target - 1);
        target[n < 0 ? 0 : n] = '\0';
        fprintf(f, "fd%d=%s\n", i, target);
    }
    fclose(f);
    rename(tmp, path);
}

int main(int argc, char **argv)
{
    const char *steps = getenv("KAVREL_TEST_WORKER");
    char *copy, *step, *save = NULL;
    sigset_t term, old;

    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigaddset(&term, SIGCONT);
    sigprocmask(SIG_BLOCK, &term, &old);
    signal(SIGTERM, on_term);
    signal(SIGCONT, on_cont);

    copy = strdup(steps != NULL ? steps : "report,wait,exit:0");
    for (step = strtok_r(copy, ",", &save); step != NULL; step = strtok_r(NULL, ",", &save)) {
        if (strcmp(step, "report") == 0) {
            report(argc, argv);
        } else if (strcmp(step, "takeover") == 0) {
            const char *pidfile = getenv("KAVREL_TEST_PIDFILE");
            if (pidfile == NULL || pidflock(pidfile, PIDF_TAKEOVER, (int)getppid()) == -1)
                _exit(40 + (errno & 0x0f));
        } else if (strcmp(step, "wait") == 0) {
            while (!terminated)
                sigsuspend(&old);
        } else if (strcmp(step, "cont") == 0) {
            while (!continued)
                sigsuspend(&old);
        } else if (strncmp(step, "sleep:", 6) == 0) {
            sleepx(atoi(step + 6));
        } else if (strcmp(step, "killself") == 0) {
            signal(SIGKILL, SIG_DFL);
            kill(getpid(), SIGKILL);
        } else if (strncmp(step, "exit:", 5) == 0) {
            exit(atoi(step + 5));
        }
    }
    exit(0);
}
