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

// What a call returns and the errno it sets with that, 0 for none. An end
// of file that is no error puts the caller's errno back: a pause may have
// left EINTR or EAGAIN behind.
struct Outcome {
    int result;
    int err;
    bool callers_errno;
};

// The loop of all four calls. Exact moves all of count, renewing the time
// reference at each progress; otherwise the first attempt that moves any
// byte ends the call and the limit counts from the start.
template <bool Write, bool Exact>
Outcome transfer(int fd, Buf<Write> buf, size_t count, unsigned seconds)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags == -1)
        return {-1, errno, false};
    time_t ref = time(nullptr);
    size_t done = 0;
    for (;;) {
        ssize_t got = attempt<Write>(fd, flags, buf + done, count - done);
        if (got == kSwitchFailed)
            return {-1, errno, false};
        if (got == -1) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN)
                return {-1, errno, false};
            got = 0;
        } else if (got == 0 && !Write) {
            // End of file is no error for a read that may stop short.
            if (!Exact)
                return {0, 0, true};
            return {done == 0 ? 0 : -1, ENODATA, false};
        }
        if (got > 0) {
            if (!Exact)
                return {static_cast<int>(got), 0, false};
            done += static_cast<size_t>(got);
            if (done == count)
                return {static_cast<int>(count), 0, false};
            ref = time(nullptr);
        } else if (seconds == 0 ||
                   (seconds != kNoLimit &&
                    difftime(time(nullptr), ref) > static_cast<double>(seconds))) {
            return {-1, ETIME, false};
        }
        sleepx(kPauseMs);
    }
}

// A count of 0 moves nothing; one the int result cannot report is refused
// with EINVAL before anything moves. Otherwise the transfer's outcome.
template <bool Write, bool Exact>
int timed(int fd, Buf<Write> buf, size_t count, unsigned seconds)
{
    if (count == 0)
        return 0;
    if (count > static_cast<size_t>(INT_MAX)) {
        errno = EINVAL;
        return -1;
    }
    int const caller_errno = errno;
    Outcome o = transfer<Write, Exact>(fd, buf, count, seconds);
    if (o.callers_errno)
        errno = caller_errno;
    else if (o.err != 0)
        errno = o.err;
    return o.result;
}

} // namespace

extern "C" {

int bread(int fd, void *buf, size_t count, unsigned int seconds)
{
    return timed<false, true>(fd, static_cast<char *>(buf), count, seconds);
}

int nread(int fd, void *buf, size_t count, unsigned int seconds)
{
    return timed<false, false>(fd, static_cast<char *>(buf), count, seconds);
}

int bwrite(int fd, const void *buf, size_t count, unsigned int seconds)
{
    return timed<true, true>(fd, static_cast<const char *>(buf), count, seconds);
}

int nwrite(int fd, const void *buf, size_t count, unsigned int seconds)
{
    return timed<true, false>(fd, static_cast<const char *>(buf), count, seconds);
}

} // extern "C"
