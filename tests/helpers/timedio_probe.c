/* A program for watching the timed calls from outside.
 *
 *   timedio_probe trace KIND [FOLDER]
 *     waits in bread until its one-second limit is up, on an empty KIND:
 *     "pipe" or "pipe-nonblock" (the read end blocking or non-blocking),
 *     "fifo" (made in FOLDER), "socket" (a socket pair) or "pty" (the
 *     terminal side of a pseudo-terminal). The call stands between two
 *     writes to descriptor -1, "begin" and "end", which mark it in a trace.
 *
 *   timedio_probe limit CALL SECONDS
 *     runs CALL (bread, nread, bwrite or nwrite) on an empty pipe, or a
 *     full one for the writes, whose peer stays open, and prints the wall
 *     clock's seconds before and after the call and the milliseconds it
 *     took on the monotonic clock.
 *
 *     With TIMEDIO_PROBE_STEP=<seconds> in the environment, the wall clock
 *     of the program and of the library in it steps by that much half a
 *     second into the call, on top of whatever clock it runs on.
 *
 * Exits 0 when the call failed with ETIME, 1 when it ended otherwise, 2 on
 * a bad command line or set-up; a call that outlives 20 seconds ends the
 * program by SIGALRM. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "kavrel.h"

static long long step_by;
static long long step_at_ms = -1;

static long long mono_ms(void);

/* Stands in front of the next definition (the preloaded clock shim's, or
 * the C library's) for every caller in the program, the library included,
 * as the shim itself does. */
int __clock_gettime64(clockid_t id, struct timespec *ts)
{
    static int (*next)(clockid_t, struct timespec *);
    int rc;
    if (next == NULL)
        next = (int (*)(clockid_t, struct timespec *))dlsym(RTLD_NEXT, "__clock_gettime64");
    rc = next(id, ts);
    if (rc == 0 && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE) && step_at_ms >= 0 &&
        mono_ms() >= step_at_ms)
        ts->tv_sec += step_by;
    return rc;
}

time_t __time64(time_t *out)
{
    struct timespec t;
    if (__clock_gettime64(CLOCK_REALTIME, &t) != 0)
        return -1;
    if (out != NULL)
        *out = t.tv_sec;
    return t.tv_sec;
}

static void mark(const char *text)
{
    if (write(-1, text, strlen(text)) < 0) {
        /* the failure is the point: it only shows in the trace */
    }
}

/* The descriptor to read from: an empty one of the kind, its peer open. */
static int empty_one(const char *kind, const char *folder)
{
    int p[2];
    if (strcmp(kind, "pipe") == 0 || strcmp(kind, "pipe-nonblock") == 0) {
        if (pipe(p) != 0)
            return -1;
        if (strcmp(kind, "pipe-nonblock") == 0)
            fcntl(p[0], F_SETFL, fcntl(p[0], F_GETFL) | O_NONBLOCK);
        return p[0];
    }
    if (strcmp(kind, "fifo") == 0 && folder != NULL) {
        char path[4096];
        int r;
        snprintf(path, sizeof path, "%s/fifo", folder);
        if (mkfifo(path, 0600) != 0)
            return -1;
        r = open(path, O_RDONLY | O_NONBLOCK);
        if (r < 0 || open(path, O_WRONLY) < 0)
            return -1;
        fcntl(r, F_SETFL, fcntl(r, F_GETFL) & ~O_NONBLOCK);
        return r;
    }
    if (strcmp(kind, "socket") == 0)
        return socketpair(AF_UNIX, SOCK_STREAM, 0, p) == 0 ? p[0] : -1;
    if (strcmp(kind, "pty") == 0) {
        int m = posix_openpt(O_RDWR | O_NOCTTY);
        int t;
        struct termios raw;
        if (m < 0 || grantpt(m) != 0 || unlockpt(m) != 0)
            return -1;
        t = open(ptsname(m), O_RDWR | O_NOCTTY);
        if (t < 0 || tcgetattr(t, &raw) != 0)
            return -1;
        cfmakeraw(&raw);
        tcsetattr(t, TCSANOW, &raw);
        return t;
    }
    return -1;
}

static int trace(const char *kind, const char *folder)
{
    char buf[4];
    int fd = empty_one(kind, folder), rc, err;
    if (fd < 0)
        return 2;
    mark("begin");
    errno = 0;
    rc = bread(fd, buf, sizeof buf, 1);
    err = errno;
    mark("end");
    return rc == -1 && err == ETIME ? 0 : 1;
}

static long long wall(void)
{
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return (long long)t.tv_sec;
}

static long long mono_ms(void)
{
    struct timespec t;
    __clock_gettime64(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

static int limit(const char *call, unsigned seconds)
{
    static char buf[65536];
    int p[2], rc, err;
    long long w0, t0;
    int writes = strcmp(call, "bwrite") == 0 || strcmp(call, "nwrite") == 0;
    if (!writes && strcmp(call, "bread") != 0 && strcmp(call, "nread") != 0)
        return 2;
    if (pipe(p) != 0)
        return 2;
    if (writes) {
        /* Full: nothing more fits, not even one byte. */
        fcntl(p[1], F_SETFL, O_NONBLOCK);
        while (write(p[1], buf, sizeof buf) > 0) {
        }
        while (write(p[1], buf, 1) > 0) {
        }
        fcntl(p[1], F_SETFL, 0);
    }
    w0 = wall();
    t0 = mono_ms();
    if (getenv("TIMEDIO_PROBE_STEP") != NULL) {
        step_by = strtoll(getenv("TIMEDIO_PROBE_STEP"), NULL, 10);
        step_at_ms = t0 + 500;
    }
    errno = 0;
    if (strcmp(call, "bread") == 0)
        rc = bread(p[0], buf, 4, seconds);
    else if (strcmp(call, "nread") == 0)
        rc = nread(p[0], buf, 4, seconds);
    else if (strcmp(call, "bwrite") == 0)
        rc = bwrite(p[1], "abcd", 4, seconds);
    else
        rc = nwrite(p[1], "abcd", 4, seconds);
    err = errno;
    printf("%lld %lld %lld\n", w0, wall(), mono_ms() - t0);
    return rc == -1 && err == ETIME ? 0 : 1;
}

int main(int argc, char **argv)
{
    alarm(20);
    if (argc >= 3 && strcmp(argv[1], "trace") == 0)
        return trace(argv[2], argc > 3 ? argv[3] : NULL);
    if (argc == 4 && strcmp(argv[1], "limit") == 0)
        return limit(argv[2], (unsigned)strtoul(argv[3], NULL, 10));
    return 2;
}
