// Levelled messages on the standard streams or the system log, the message
// control word, and the failure functions that exit through exit().
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <syslog.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "kavrel.h"
#include "msg/levels.h"
#include "proc/guard.h"

namespace {

using kavrel::Level;

constexpr int kInitialWord = MSG_STDIO | MSG_EMSG | MSG_WMSG | MSG_NOTE | MSG_INFO;
constexpr int kLevelMask = 0x001f;
constexpr int kPrefixMask = MSG_TSTAMP | MSG_PID;
constexpr int kRequestMask = 0x377f;
constexpr int kRequestOnly = 0x1000 | MSG_FORMAT;

constinit int msgword = kInitialWord;

// st_rdev of "/dev/null", all bits set until the first stat succeeds.
constexpr dev_t kUnknownDev = static_cast<dev_t>(-1);
constinit dev_t nulldev = kUnknownDev;

// The foreground group of the terminal open on fd, compared with ours:
// 1 background, 0 foreground, -1 when tcgetpgrp fails (errno kept).
int background_on(int fd)
{
    pid_t group = tcgetpgrp(fd);
    if (group == -1)
        return -1;
    return group != getpgrp() ? 1 : 0;
}

FILE *stream_of(int fd)
{
    return fd == 1 ? stdout : stderr;
}

template <Level L> void vline(const char *fmt, va_list ap)
{
    FILE *stream = stream_of(kavrel::level_info(L).fd);
    int word = msgword;
    kavrel::deliver<L>(word, fileno(stream), fmt, ap, [&](int err) {
        if (word & MSG_TSTAMP) {
            char stamp[64];
            fprintf(stream, "%s ", tstamp(stamp));
        }
        if (word & MSG_PID)
            fprintf(stream, "%5lu ", static_cast<unsigned long>(getpid()));
        errno = err;
        vfprintf(stream, fmt, ap);
        fputc('\n', stream);
    });
}

} // namespace

extern "C" {

KAVREL_MESSAGE_FAMILY(, vline, exit)

int _msgctl(int ctl)
{
    int old = msgword;
    if (ctl == -1)
        return old;
    if (ctl == 0 || (ctl & ~kRequestMask) != 0) {
        errno = EINVAL;
        return -1;
    }
    int next = ctl;
    if (!(ctl & MSG_FORMAT))
        next = (next & ~kPrefixMask) | (old & kPrefixMask);
    if (!(next & kLevelMask))
        next |= old & kLevelMask;
    switch (next & kavrel::kDestMask) {
    case 0:
        next |= old & kavrel::kDestMask;
        break;
    case MSG_QUIET:
    case MSG_STDIO:
    case MSG_SYSLOG:
        break;
    default:
        errno = EINVAL;
        return -1;
    }
    msgword = next & ~kRequestOnly;
    return old;
}

int xstdmsgctl(int ctl)
{
    int word = msgword;
    if (ctl == -1)
        return word;
    // What is still buffered under the old setting comes out first. A flush
    // that fails (a reader gone: EPIPE) is no failure of this call, and the
    // caller's errno stays as it was, as after any message.
    if ((word & kavrel::kDestMask) == MSG_STDIO) {
        kavrel::ErrnoKeeper keep;
        if (!(isdaemon() == 1 && isatty(fileno(stdout))))
            fflush(stdout);
        if (!(isdaemon() == 1 && isatty(fileno(stderr))))
            fflush(stderr);
    }
    return _msgctl(ctl);
}

char *tstamp(char *buf)
{
    // localtime keeps static state; a handler that stamps a line of its own
    // must not run in the middle of this conversion.
    kavrel::BlockAll block;
    time_t now = time(nullptr);
    struct tm *tm = localtime(&now);
    if (tm == nullptr || strftime(buf, 64, "%F %T", tm) == 0)
        buf[0] = '\0';
    return buf;
}

int isnulldev(int fd)
{
    struct stat st;
    if (nulldev == kUnknownDev) {
        if (stat("/dev/null", &st) == -1)
            return -1;
        nulldev = st.st_rdev;
    }
    if (fstat(fd, &st) == -1)
        return -1;
    if ((st.st_mode & S_IFMT) != S_IFCHR)
        return 0;
    return st.st_rdev == nulldev ? 1 : 0;
}

int isdaemon(void)
{
    int err = errno;
    const char *name = ctermid(nullptr);
    if (name != nullptr && *name != '\0') {
        int fd = open(name, O_WRONLY | O_NOCTTY);
        if (fd >= 0) {
            int bg = background_on(fd);
            close(fd);
            if (bg >= 0) {
                errno = err;
                return bg;
            }
        }
    }
    // Without a controlling terminal the process counts as a daemon only
    // when none of its standard descriptors leads anywhere but the null
    // device.
    int verdict = 1;
    for (int fd = 0; fd <= 2; fd++) {
        int null = isnulldev(fd);
        if (null != 0)
            continue;
        if (isatty(fd)) {
            int bg = background_on(fd);
            if (bg >= 0) {
                errno = err;
                return bg;
            }
            if (errno == ENOTTY)
                verdict = 0;
            continue;
        }
        verdict = 0;
    }
    errno = err;
    return verdict;
}

} // extern "C"
