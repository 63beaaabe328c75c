/* A wall clock of the test's choosing for one process and the programs it
 * starts, preloaded with LD_PRELOAD; the machine's clock is never touched.
 *
 *   KAVREL_CLOCK_AT=<seconds since the epoch>
 *
 * makes the wall clock read that value when the process starts and run on
 * from there at the real rate. The monotonic and every other clock are left
 * alone, so a call that measures an interval sees no difference.
 *
 * Both ABIs of the 32-bit C library are covered: the 64-bit time calls a
 * program built with _TIME_BITS=64 makes (__clock_gettime64, __time64,
 * __gettimeofday64), and the 32-bit ones, which fail with EOVERFLOW once the
 * seconds no longer fit, as the C library's own do past 19 January 2038. */
#define _GNU_SOURCE
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

/* No <time.h>: its declarations are those of one ABI, and this file
 * defines both. */
#define WALL 0   /* CLOCK_REALTIME */
#define WALL_COARSE 5   /* CLOCK_REALTIME_COARSE */

struct ts64 {
    int64_t sec;
    int32_t nsec;
    int32_t pad;
};
struct tv64 {
    int64_t sec;
    int64_t usec;
};
struct tv32 {
    int32_t sec;
    int32_t usec;
};
struct ts32 {
    int32_t sec;
    int32_t nsec;
};

static int64_t shift;
static int ready;

static int real_clock(int id, struct ts64 *ts)
{
    int64_t k[2];
    long rc = syscall(SYS_clock_gettime64, id, k);
    if (rc != 0)
        return -1;
    ts->sec = k[0];
    ts->nsec = (int32_t)k[1];
    ts->pad = 0;
    return 0;
}

static int is_wall(int id)
{
    return id == WALL || id == WALL_COARSE;
}

static void setup(void)
{
    if (ready)
        return;
    ready = 1;
    const char *at = getenv("KAVREL_CLOCK_AT");
    struct ts64 now;
    if (at != NULL && *at != '\0' && real_clock(WALL, &now) == 0)
        shift = strtoll(at, NULL, 10) - now.sec;
}

__attribute__((constructor)) static void clockshim_init(void)
{
    setup();
}

static int wall64(int id, struct ts64 *ts)
{
    setup();
    if (real_clock(id, ts) != 0)
        return -1;
    if (is_wall(id))
        ts->sec += shift;
    return 0;
}

/* The wall clock for a 32-bit call: -1 with EOVERFLOW once the seconds no
 * longer fit, as the C library's own 32-bit calls give. */
static int wall32(int id, struct ts64 *ts)
{
    if (wall64(id, ts) != 0)
        return -1;
    if (ts->sec != (int32_t)ts->sec) {
        errno = EOVERFLOW;
        return -1;
    }
    return 0;
}

int __clock_gettime64(int id, struct ts64 *ts)
{
    return wall64(id, ts);
}

int clock_gettime(int id, struct ts32 *ts)
{
    struct ts64 t;
    if (wall32(id, &t) != 0)
        return -1;
    ts->sec = (int32_t)t.sec;
    ts->nsec = t.nsec;
    return 0;
}

int64_t __time64(int64_t *out)
{
    struct ts64 t;
    if (wall64(WALL, &t) != 0)
        return -1;
    if (out != NULL)
        *out = t.sec;
    return t.sec;
}

int32_t time(int32_t *out)
{
    struct ts64 t;
    if (wall32(WALL, &t) != 0)
        return -1;
    if (out != NULL)
        *out = (int32_t)t.sec;
    return (int32_t)t.sec;
}

int __gettimeofday64(struct tv64 *tv, void *tz)
{
    (void)tz;
    struct ts64 t;
    if (wall64(WALL, &t) != 0)
        return -1;
    if (tv != NULL) {
        tv->sec = t.sec;
        tv->usec = t.nsec / 1000;
    }
    return 0;
}

int gettimeofday(struct tv32 *tv, void *tz)
{
    (void)tz;
    struct ts64 t;
    if (wall32(WALL, &t) != 0)
        return -1;
    if (tv != NULL) {
        tv->sec = (int32_t)t.sec;
        tv->usec = t.nsec / 1000;
    }
    return 0;
}
