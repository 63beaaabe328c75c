// Levelled messages on the standard streams or the system log, the message
// control word, and the failure functions that exit through exit().
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "kavrel.h"
#include "msg/levels.h"
#include "base/guard.h"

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
// *bg is 1 in the background, 0 in the foreground. 0, or the errno of
// tcgetpgrp.
int background_on(int fd, int *bg)
{
    pid_t group = tcgetpgrp(fd);
    if (group == -1)
        return errno;
    *bg = group != getpgrp() ? 1 : 0;
    return 0;
}

FILE *stream_of(int fd)
{
    return fd == 1 ? stdout : stderr;
}

// Room for most lines on the stack; a longer one is formatted again into a
// buffer of its size.
constexpr size_t kLine = 4096;

// The line the way the stream would have been given it piece by piece: the
// prefixes, the message, the newline. For a message vsnprintf cannot
// format, and for a long line when no buffer can be had, so that the stream
// still gets every byte it ever got.
void put_pieces(FILE *stream, const char *prefix, size_t plen, int err, const char *fmt,
                va_list ap)
{
    fwrite(prefix, 1, plen, stream);
    errno = err;
    vfprintf(stream, fmt, ap);
    fputc('\n', stream);
}

// The whole line of a message whose n bytes did not fit the stack, in one
// buffer of its own. false, with nothing written, when there is no buffer
// or the second formatting does not come out as the first.
bool put_long(FILE *stream, const char *prefix, size_t plen, int n, int err, const char *fmt,
              va_list ap)
{
    size_t len = plen + static_cast<size_t>(n) + 1;
    char *line = static_cast<char *>(malloc(len + 1));
    if (line == nullptr)
        return false;
    memcpy(line, prefix, plen);
    errno = err;
    bool same = vsnprintf(line + plen, static_cast<size_t>(n) + 1, fmt, ap) == n;
    if (same) {
        line[len - 1] = '\n';
        fwrite(line, 1, len, stream);
    }
    free(line);
    return same;
}

template <Level L> void vline(const char *fmt, va_list ap)
{
    FILE *stream = stream_of(kavrel::level_info(L).fd);
    int word = msgword;
    kavrel::deliver<L, false>(word, fileno(stream), fmt, ap, [&](int err) {
        // The line is handed to the stream whole, so an unbuffered stream
        // writes it with a single write and the lines of processes that
        // share the file or pipe never mix inside one another.
        char line[kLine];
        size_t plen = kavrel::line_prefix(line, word);
        va_list again;
        va_copy(again, ap);
        errno = err;
        int n = vsnprintf(line + plen, kLine - plen, fmt, ap);
        if (n >= 0 && static_cast<size_t>(n) < kLine - plen) {
            line[plen + static_cast<size_t>(n)] = '\n';
            fwrite(line, 1, plen + static_cast<size_t>(n) + 1, stream);
        } else {
            va_list last;
            va_copy(last, again);
            if (n < 0 || !put_long(stream, line, plen, n, err, fmt, again))
                put_pieces(stream, line, plen, err, fmt, last);
            va_end(last);
        }
        va_end(again);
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
        if (!(isatty(fileno(stdout)) && isdaemon() == 1))
            fflush(stdout);
        if (!(isatty(fileno(stderr)) && isdaemon() == 1))
            fflush(stderr);
    }
    return _msgctl(ctl);
}

char *tstamp(char *buf)
{
    // The broken-down time is the call's own, so another thread's
    // conversion cannot change it under strftime. The zone data behind it
    // is still the C library's, guarded by a lock of its own: a handler
    // that stamps a line of its own must not run in the middle of this
    // conversion and wait on that lock. localtime_r reads TZ only once in
    // the life of the process; tzset first, so that a stamp follows a
    // change of TZ as it always has.
    kavrel::BlockAll block;
    time_t now = time(nullptr);
    struct tm tm;
    tzset();
    if (localtime_r(&now, &tm) == nullptr || strftime(buf, 64, "%F %T", &tm) == 0)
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
        int fd = open(name, O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0) {
            int bg = 0;
            int found = background_on(fd, &bg);
            close(fd);
            if (found == 0) {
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
            int bg = 0;
            int found = background_on(fd, &bg);
            if (found == 0) {
                errno = err;
                return bg;
            }
            if (found == ENOTTY)
                verdict = 0;
            continue;
        }
        verdict = 0;
    }
    errno = err;
    return verdict;
}

} // extern "C"
