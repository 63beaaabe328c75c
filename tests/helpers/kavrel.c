/*
 * A worker for the launcher's tests. It is started as "kavrel" from PATH and
 * runs the steps listed in KAVREL_TEST_WORKER, separated by commas:
 *   report      write what it sees (arguments, ids, standard descriptors,
 *               and as it started: the open descriptors and the ignored
 *               signals) to the file KAVREL_TEST_REPORT, whole or not at all
 *   takeover    take the pid file KAVREL_TEST_PIDFILE over from the parent
 *   wait        wait for SIGTERM
 *   cont        wait until it has been continued (SIGCONT), as after a stop
 *   sleep:MS    pause MS milliseconds
 *   killself    end by SIGKILL
 *   abort       end by SIGABRT with a core dump allowed (it lands in the
 *               working folder where the kernel's core_pattern says so)
 *   ignore:N    ignore signal N from here on
 *   orphan:MS   leave a grandchild that ends MS milliseconds later: its
 *               parent ends at once, so it goes to the nearest subreaper
 *               or to process 1 of the pid namespace
 *   exit:N      exit with status N (the cleanup stack runs)
 */
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <dirent.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kavrel.h"

static volatile sig_atomic_t terminated, continued;

/* What the worker was given, taken before it opens anything itself. */
static char fds_at_start[512], ignored_at_start[32];

static void take_start_state(void)
{
    DIR *d = opendir("/proc/self/fd");
    struct dirent *e;
    size_t len = 0;
    FILE *status;
    char line[256];
    if (d != NULL) {
        while ((e = readdir(d)) != NULL && len + 16 < sizeof fds_at_start) {
            if (e->d_name[0] == '.' || atoi(e->d_name) == dirfd(d))
                continue;
            len += (size_t)snprintf(fds_at_start + len, sizeof fds_at_start - len, "%s%s",
                                    len > 0 ? " " : "", e->d_name);
        }
        closedir(d);
    }
    status = fopen("/proc/self/status", "r");
    if (status == NULL)
        return;
    while (fgets(line, sizeof line, status) != NULL)
        if (strncmp(line, "SigIgn:\t", 8) == 0)
            snprintf(ignored_at_start, sizeof ignored_at_start, "%.*s", (int)strcspn(line + 8, "\n"),
                     line + 8);
    fclose(status);
}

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
    fprintf(f, "fds=%s\nsigign=%s\n", fds_at_start, ignored_at_start);
    fclose(f);
    rename(tmp, path);
}

int main(int argc, char **argv)
{
    const char *steps = getenv("KAVREL_TEST_WORKER");
    char *copy, *step, *save = NULL;
    sigset_t term, old;

    take_start_state();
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
        } else if (strcmp(step, "abort") == 0) {
            struct rlimit core = {RLIM_INFINITY, RLIM_INFINITY};
            if (setrlimit(RLIMIT_CORE, &core) != 0 && getrlimit(RLIMIT_CORE, &core) == 0) {
                core.rlim_cur = core.rlim_max;
                setrlimit(RLIMIT_CORE, &core);
            }
            signal(SIGABRT, SIG_DFL);
            abort();
        } else if (strncmp(step, "ignore:", 7) == 0) {
            signal(atoi(step + 7), SIG_IGN);
        } else if (strncmp(step, "orphan:", 7) == 0) {
            pid_t mid = fork();
            if (mid == 0) {
                if (fork() == 0)
                    sleepx(atoi(step + 7));
                _exit(0);
            }
            while (mid > 0 && waitpid(mid, NULL, 0) == -1 && errno == EINTR) {
            }
        } else if (strncmp(step, "exit:", 5) == 0) {
            exit(atoi(step + 5));
        }
    }
    exit(0);
}
