// Reads and writes with a time limit. Nothing ever waits inside read or
// write: each attempt is non-blocking, and the waiting between fruitless
// attempts is done in 100 ms pauses, so a call can always be timed out and
// never sits in the kernel past its limit.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stddef.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include "kavrel.h"
#include "base/guard.h"

namespace {

constexpr unsigned kNoLimit = 0xFFFFFFFFu;
constexpr int kPauseMs = 100;

// The outcome of an attempt whose switch to non-blocking mode failed: it
// ends the call with the errno of fcntl, whatever that errno is.
constexpr ssize_t kSwitchFailed = -2;

// The memory a transfer works on: filled by reads, only read by writes.
template <bool Write> struct BufOf {
    using type = char *;
};
template <> struct BufOf<true> {
    using type = const char *;
};
template <bool Write> using Buf = typename BufOf<Write>::type;

template <bool Write> ssize_t move(int fd, Buf<Write> p, size_t n)
{
    if constexpr (Write)
        return write(fd, p, n);
    else
        return read(fd, p, n);
}

// One read or write that cannot block. O_NONBLOCK belongs to the open file
// description, which other processes may share, so a blocking descriptor
// is switched for this single call only; with every signal blocked no
// handler of ours ever runs, or leaves through _exitx, while it is switched.
template <bool Write> ssize_t attempt(int fd, int flags, Buf<Write> p, size_t n)
{
    if (flags & O_NONBLOCK)
        return move<Write>(fd, p, n);
    kavrel::BlockAll block;
    if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1)
        return kSwitchFailed;
    ssize_t got = move<Write>(fd, p, n);
    kavrel::ErrnoKeeper keep;
    (void)fcntl(fd, F_SETFL, flags);
    return got;
}

// The loop of all four calls. Exact moves all of count, renewing the time
// reference at each progress; otherwise the first attempt that moves any
// byte ends the call and the limit counts from the start.
template <bool Write, bool Exact>
int transfer(int fd, Buf<Write> buf, size_t count, unsigned seconds)
{
    int const caller_errno = errno;
    int flags = fcntl(fd, F_GETFL);
    if (flags == -1)
        return -1;
    time_t ref = time(nullptr);
    size_t done = 0;
    for (;;) {
        ssize_t got = attempt<Write>(fd, flags, buf + done, count - done);
        if (got == kSwitchFailed)
            return -1;
        if (got == -1) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN)
                return -1;
            got = 0;
        } else if (got == 0 && !Write) {
            if (!Exact) {
                // A pause may have left EINTR or EAGAIN behind; end of file
                // is not an error and leaves the caller's errno alone.
                errno = caller_errno;
                return 0;
            }
            errno = ENODATA;
            return done == 0 ? 0 : -1;
        }
        if (got > 0) {
            if (!Exact)
                return static_cast<int>(got);
            done += static_cast<size_t>(got);
            if (done == count)
                return static_cast<int>(count);
            ref = time(nullptr);
        } else if (seconds == 0 ||
                   (seconds != kNoLimit &&
                    difftime(time(nullptr), ref) > static_cast<double>(seconds))) {
            errno = ETIME;
            return -1;
        }
        sleepx(kPauseMs);
    }
}

// A count the int result cannot report. Refused before anything moves.
bool too_large(size_t count)
{
    if (count <= static_cast<size_t>(INT_MAX))
        return false;
    errno = EINVAL;
    return true;
}

} // namespace

extern "C" {

int bread(int fd, void *buf, size_t count, unsigned int seconds)
{
    if (count == 0)
        return 0;
    if (too_large(count))
        return -1;
    return transfer<false, true>(fd, static_cast<char *>(buf), count, seconds);
}

int nread(int fd, void *buf, size_t count, unsigned int seconds)
{
    if (count == 0)
        return 0;
    if (too_large(count))
        return -1;
    return transfer<false, false>(fd, static_cast<char *>(buf), count, seconds);
}

int bwrite(int fd, const void *buf, size_t count, unsigned int seconds)
{
    if (count == 0)
        return 0;
    if (too_large(count))
        return -1;
    return transfer<true, true>(fd, static_cast<const char *>(buf), count, seconds);
}

int nwrite(int fd, const void *buf, size_t count, unsigned int seconds)
{
    if (count == 0)
        return 0;
    if (too_large(count))
        return -1;
    return transfer<true, false>(fd, static_cast<const char *>(buf), count, seconds);
}

} // extern "C"
