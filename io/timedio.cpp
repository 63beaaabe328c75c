// Reads and writes with a time limit. Nothing ever waits inside read or
// write: every attempt is one that cannot wait, whatever anyone does to the
// descriptor's flags meanwhile, and between fruitless attempts the call
// waits in poll for the descriptor to be ready, at most 100 ms at a time,
// so the limit is looked at often. The limit is kept on the monotonic
// clock, which neither steps nor ends in 2038.
//
// The calls never block a signal, and change the descriptor's flags only
// in the one case Way::Polled names.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include "kavrel.h"
#include "base/guard.h"

namespace {

// The value of `seconds` with which a call waits as long as it takes.
constexpr unsigned kWaitForever = 0xFFFFFFFFu;
// The longest single wait: the limit is looked at least this often.
constexpr int kSliceMs = 100;
// What poll promises to fit into a pipe it calls writable.
constexpr size_t kPipeBuf = PIPE_BUF;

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

// How the attempts of one call are kept from waiting. O_NONBLOCK belongs to
// the open file description, which other processes may share and change at
// any moment, so no attempt relies on it being set, and none sets it where
// there is another way.
enum class Way : unsigned char {
    // A pipe: RWF_NOWAIT asks for this one transfer not to wait. A kernel
    // that does not know it there (an older one; a FIFO, which it does not
    // offer for) refuses it at the first attempt, and the call goes on Own.
    NoWait,
    // A pipe or FIFO opened again through /proc/self/fd: a description of
    // the call's own on the same pipe, non-blocking from its first moment.
    Own,
    // A socket: MSG_DONTWAIT asks for this one transfer not to wait.
    Socket,
    // A regular file, block device or folder: a transfer never waits for
    // a peer there.
    Direct,
    // Anything else (a terminal, a device; a pipe that cannot be opened
    // again): poll says first whether a transfer can be made now, and a
    // read is made only when it said so. A write on a pipe asks no more
    // than PIPE_BUF, the room poll promises there; elsewhere poll promises
    // no amount, so a blocking description is switched to non-blocking
    // for that one write, with the caller's own signal mask.
    Polled,
};

struct Channel {
    int fd = -1;   // the caller's descriptor, which poll waits on
    int flags = 0; // its status flags at the start
    Way way = Way::Polled;
    bool pipe = false;
    struct stat st; // what fd is
    kavrel::Fd own; // Way::Own's description
};

// "/proc/self/fd/N" for fd into out, which holds 32 bytes.
void proc_path(int fd, char *out)
{
    static constexpr char kPrefix[] = "/proc/self/fd/";
    char *p = out;
    for (const char *s = kPrefix; *s; s++)
        *p++ = *s;
    char digits[12];
    int n = 0;
    unsigned v = static_cast<unsigned>(fd);
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (n > 0)
        *p++ = digits[--n];
    *p = '\0';
}

// A description of the call's own on the pipe behind fd, or -1. It is
// checked to be the same pipe: /proc may be another pid namespace's, or
// missing. Reading opens it as a reader and writing as a writer, as the
// caller's descriptor already is, so no peer sees a reader or writer more
// or less than before.
template <bool Write> int open_own(int fd, const struct stat &st)
{
    char path[32];
    proc_path(fd, path);
    kavrel::Fd own(open(path, (Write ? O_WRONLY : O_RDONLY) | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat mine;
    if (!own.ok() || fstat(own.get(), &mine) == -1 || mine.st_dev != st.st_dev ||
        mine.st_ino != st.st_ino)
        return -1;
    return own.release();
}

// Sets c up for fd; 0 or an error number. A descriptor that is not open for
// the direction fails as read or write would fail on it, before a pipe is
// opened again in that direction.
template <bool Write> int open_channel_err(int fd, Channel &c)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags == -1)
        return errno;
    int mode = flags & O_ACCMODE;
    if ((flags & O_PATH) || mode == (Write ? O_RDONLY : O_WRONLY) || mode == O_ACCMODE)
        return EBADF;
    if (fstat(fd, &c.st) == -1)
        return errno;
    c.fd = fd;
    c.flags = flags;
    switch (c.st.st_mode & S_IFMT) {
    case S_IFIFO:
        c.pipe = true;
        c.way = Way::NoWait;
        break;
    case S_IFSOCK:
        c.way = Way::Socket;
        break;
    case S_IFREG:
    case S_IFBLK:
    case S_IFDIR:
        c.way = Way::Direct;
        break;
    default:
        c.way = Way::Polled;
        break;
    }
    return 0;
}

// Whether fd can be read (or written) now; 0 with ready set, or an error
// number. A descriptor in error or hung up counts as ready: the transfer
// then tells what it is.
template <bool Write> int ready_err(int fd, int ms, bool &ready)
{
    struct pollfd p = {fd, static_cast<short>(Write ? POLLOUT : POLLIN), 0};
    int n = poll(&p, 1, ms);
    if (n == -1)
        return errno;
    ready = n > 0;
    return 0;
}

// One transfer that cannot wait: 0 with the bytes moved in `moved`, or an
// error number; EAGAIN when nothing could move now.
template <bool Write> int attempt_err(Channel &c, Buf<Write> p, size_t n, size_t &moved)
{
    ssize_t got;
    switch (c.way) {
    case Way::NoWait: {
        struct iovec v = {const_cast<char *>(p), n};
        if constexpr (Write)
            got = pwritev2(c.fd, &v, 1, -1, RWF_NOWAIT);
        else
            got = preadv2(c.fd, &v, 1, -1, RWF_NOWAIT);
        if (got == -1 && (errno == EOPNOTSUPP || errno == ENOSYS)) {
            c.own.reset(open_own<Write>(c.fd, c.st));
            c.way = c.own.ok() ? Way::Own : Way::Polled;
            return attempt_err<Write>(c, p, n, moved);
        }
        break;
    }
    case Way::Own:
        got = move<Write>(c.own.get(), p, n);
        break;
    case Way::Socket:
        if constexpr (Write)
            got = send(c.fd, p, n, MSG_DONTWAIT);
        else
            got = recv(c.fd, p, n, MSG_DONTWAIT);
        break;
    case Way::Direct:
        got = move<Write>(c.fd, p, n);
        break;
    case Way::Polled:
    default: {
        bool ready = false;
        if (int err = ready_err<Write>(c.fd, 0, ready))
            return err;
        if (!ready)
            return EAGAIN;
        if (!Write || (c.flags & O_NONBLOCK)) {
            got = move<Write>(c.fd, p, n);
            break;
        }
        if (c.pipe) {
            got = move<Write>(c.fd, p, n < kPipeBuf ? n : kPipeBuf);
            break;
        }
        if (fcntl(c.fd, F_SETFL, c.flags | O_NONBLOCK) == -1)
            return errno;
        got = move<Write>(c.fd, p, n);
        kavrel::ErrnoKeeper keep;
        (void)fcntl(c.fd, F_SETFL, c.flags);
        break;
    }
    }
    if (got == -1)
        return errno == EWOULDBLOCK ? EAGAIN : errno;
    moved = static_cast<size_t>(got);
    return 0;
}

// The time limit. The monotonic clock is read in whole seconds, so that
// `seconds` n is up at the first fruitless attempt once the clock's second
// has moved on by more than n from the reference: between n and about
// n + 1 seconds after it.
class Limit {
public:
    explicit Limit(unsigned seconds) : seconds_(seconds) { renew(); }

    void renew() { ref_ = now().tv_sec; }

    bool up() const
    {
        if (seconds_ == 0)
            return true;
        if (seconds_ == kWaitForever)
            return false;
        return now().tv_sec - ref_ > static_cast<int64_t>(seconds_);
    }

    // How long the next wait may be: a slice, or less when the limit is up
    // sooner.
    int slice_ms() const
    {
        if (seconds_ == kWaitForever)
            return kSliceMs;
        struct timespec t = now();
        int64_t end = ref_ + static_cast<int64_t>(seconds_) + 1;
        int64_t left = (end - t.tv_sec) * 1000 - t.tv_nsec / 1000000;
        if (left <= 0)
            return 0;
        return left < kSliceMs ? static_cast<int>(left) : kSliceMs;
    }

private:
    static struct timespec now()
    {
        struct timespec t = {0, 0};
        clock_gettime(CLOCK_MONOTONIC, &t);
        return t;
    }

    unsigned seconds_;
    int64_t ref_ = 0;
};

// What a transfer ends with: its result, and the errno it sets (0: errno
// stays as the caller had it).
struct Result {
    int value;
    int err;
};

// The loop of all four calls. Exact moves all of count, making the next
// attempt at once after progress and renewing the limit's reference;
// otherwise the first attempt that moves any byte ends the call and the
// limit counts from the start.
template <bool Write, bool Exact>
Result transfer(int fd, Buf<Write> buf, size_t count, unsigned seconds)
{
    Channel c;
    if (int err = open_channel_err<Write>(fd, c))
        return {-1, err};
    Limit limit(seconds);
    size_t done = 0;
    // poll said ready and the attempt after it moved nothing: the next
    // wait is a plain pause, so a descriptor that poll calls ready but
    // that takes nothing (a datagram larger than the room, say) is not
    // tried in a busy loop.
    bool ready = false;
    for (;;) {
        size_t got = 0;
        int err = attempt_err<Write>(c, buf + done, count - done, got);
        if (err == EINTR)
            continue;
        if (err != 0 && err != EAGAIN)
            return {-1, err};
        if (err == 0 && got == 0 && !Write) {
            if (!Exact)
                return {0, 0};
            return {done == 0 ? 0 : -1, ENODATA};
        }
        if (got > 0) {
            if (!Exact)
                return {static_cast<int>(got), 0};
            done += got;
            if (done == count)
                return {static_cast<int>(count), 0};
            limit.renew();
            ready = false;
            continue;
        }
        if (limit.up())
            return {-1, ETIME};
        int ms = limit.slice_ms();
        if (ready) {
            ready = false;
            (void)poll(nullptr, 0, ms);
            continue;
        }
        err = ready_err<Write>(fd, ms, ready);
        if (err != 0 && err != EINTR)
            return {-1, err};
    }
}

// The exported boundary: count 0 needs no descriptor, a count the int
// result cannot report is refused before anything moves, and errno is
// written once, here, and only when the call says something with it.
template <bool Write, bool Exact> int timed(int fd, Buf<Write> buf, size_t count, unsigned seconds)
{
    if (count == 0)
        return 0;
    if (count > static_cast<size_t>(INT_MAX)) {
        errno = EINVAL;
        return -1;
    }
    Result r;
    {
        kavrel::ErrnoKeeper keep;
        r = transfer<Write, Exact>(fd, buf, count, seconds);
    }
    if (r.err != 0)
        errno = r.err;
    return r.value;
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
