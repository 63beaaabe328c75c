// Timed reads and writes: results and errno at end of file, time out and
// error; waiting for late peers; the same on pipes, FIFOs, socket pairs and
// a pseudo-terminal, blocking and non-blocking, with the descriptor's flags
// as they were after every call; a sharer of the descriptor that clears
// O_NONBLOCK in a loop, and a signal meanwhile; the limit with the wall
// clock past 2038; and, under strace, the shape of each attempt.
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <string.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "testutil.h"

namespace {

constexpr unsigned kForever = 0xFFFFFFFFu;

using kt::Pipe;

int flags(int fd) { return fcntl(fd, F_GETFL); }

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Shrinks the pipe to one page and fills it; returns the bytes it holds.
size_t fill(int w)
{
    EXPECT_EQ(fcntl(w, F_SETPIPE_SZ, 4096), 4096);
    int old = flags(w);
    fcntl(w, F_SETFL, old | O_NONBLOCK);
    size_t total = 0;
    char block[512];
    memset(block, 'f', sizeof block);
    for (;;) {
        ssize_t n = write(w, block, sizeof block);
        if (n <= 0)
            break;
        total += (size_t)n;
    }
    fcntl(w, F_SETFL, old);
    return total;
}

void sleep_ms(int ms)
{
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) == -1 && errno == EINTR) {
    }
}

using Steps = std::vector<std::pair<int, std::string>>;

// Forks a writer that, step by step, waits the given milliseconds and then
// writes the given bytes to w (nothing for an empty text); it closes
// `other` first and exits after the last step, which closes its copy of w.
// The caller then closes its own copy of w when it wants to see end of file.
pid_t late_writer(int w, int other, const Steps &steps)
{
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(other);
        for (const auto &[ms, bytes] : steps) {
            sleep_ms(ms);
            if (!bytes.empty() && write(w, bytes.data(), bytes.size()) != (ssize_t)bytes.size())
                _exit(1);
        }
        _exit(0);
    }
    return pid;
}

pid_t late_writer(const Pipe &p, const Steps &steps) { return late_writer(p.w, p.r, steps); }

// Bytes waiting in a pipe.
int waiting(int fd)
{
    int n = -1;
    ioctl(fd, FIONREAD, &n);
    return n;
}

class TimedIO : public kt::Clean {};

TEST_F(TimedIO, CountZeroIgnoresTheDescriptor)
{
    int fd;
    {
        Pipe p;
        fd = p.r;
    }
    char buf[1];
    EXPECT_EQ(bread(fd, buf, 0, 0), 0);
    EXPECT_EQ(nread(fd, buf, 0, 0), 0);
    EXPECT_EQ(bwrite(fd, buf, 0, 0), 0);
    EXPECT_EQ(nwrite(fd, buf, 0, 0), 0);
    EXPECT_EQ(errno, 0);
}

TEST_F(TimedIO, BadDescriptor)
{
    int fd;
    {
        Pipe p;
        fd = p.r;
    }
    char buf[1] = {'x'};
    EXPECT_FAILS(bread(fd, buf, 1, 0), EBADF);
    EXPECT_FAILS(nread(fd, buf, 1, kForever), EBADF);
    EXPECT_FAILS(bwrite(fd, buf, 1, 0), EBADF);
    EXPECT_FAILS(nwrite(fd, buf, 1, kForever), EBADF);

    // Descriptors that are open, but not for that direction, or for no
    // transfer at all: a pipe or FIFO behind them is not opened again in
    // the direction asked, and what waits in the pipe stays there.
    Pipe p;
    ASSERT_EQ(write(p.w, "abc", 3), 3);
    EXPECT_FAILS(bread(p.w, buf, 1, 0), EBADF);
    EXPECT_FAILS(nread(p.w, buf, 1, kForever), EBADF);
    EXPECT_FAILS(bwrite(p.r, buf, 1, 0), EBADF);
    EXPECT_FAILS(nwrite(p.r, buf, 1, kForever), EBADF);
    EXPECT_EQ(waiting(p.r), 3);

    kt::ScratchDir dir;
    std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int fr = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    int fw = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(fr, 0);
    ASSERT_GE(fw, 0);
    ASSERT_EQ(write(fw, "abc", 3), 3);
    for (const char *path : {".", fifo.c_str()}) {
        SCOPED_TRACE(path);
        int opath = open(path, O_PATH);
        ASSERT_GE(opath, 0);
        EXPECT_FAILS(bread(opath, buf, 1, kForever), EBADF);
        EXPECT_FAILS(nwrite(opath, buf, 1, kForever), EBADF);
        close(opath);
    }
    EXPECT_EQ(waiting(fr), 3);
    close(fr);
    close(fw);
}

// A count the int result cannot report is refused before anything moves;
// INT_MAX itself is a count like any other.
TEST_F(TimedIO, CountAboveIntMax)
{
    using Call = int (*)(int, void *, size_t, unsigned);
    struct Case {
        const char *what;
        Call call;
        bool reads;
        size_t count;
    };
    auto bw = [](int fd, void *b, size_t n, unsigned s) { return bwrite(fd, b, n, s); };
    auto nw = [](int fd, void *b, size_t n, unsigned s) { return nwrite(fd, b, n, s); };
    const Case cases[] = {
        {"bread", bread, true, 0x80000000u},  {"bread", bread, true, 0xFFFFFFFFu},
        {"nread", nread, true, 0x80000000u},  {"nread", nread, true, 0xFFFFFFFFu},
        {"bwrite", bw, false, 0x80000000u},   {"bwrite", bw, false, 0xFFFFFFFEu},
        {"bwrite", bw, false, 0xFFFFFFFFu},   {"nwrite", nw, false, 0x80000000u},
        {"nwrite", nw, false, 0xFFFFFFFFu},
    };
    static char buf[8192];
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.what) + " of " + std::to_string(c.count));
        for (unsigned seconds : {0u, 1u}) {
            Pipe p;
            ASSERT_EQ(write(p.w, "abc", 3), 3);
            EXPECT_FAILS(c.call(c.reads ? p.r : p.w, buf, c.count, seconds), EINVAL);
            EXPECT_EQ(waiting(p.r), 3);
        }
    }

    Pipe p;
    ASSERT_EQ(fcntl(p.w, F_SETPIPE_SZ, 4096), 4096);
    EXPECT_EQ(nwrite(p.w, buf, INT_MAX, 0), 4096);
    EXPECT_EQ(nread(p.r, buf, INT_MAX, 0), 4096);
    ASSERT_EQ(write(p.w, "abc", 3), 3);
    p.close_w();
    EXPECT_FAILS(bread(p.r, buf, INT_MAX, 1), ENODATA);
    EXPECT_EQ(std::string(buf, 3), "abc");
}

TEST_F(TimedIO, EndOfFile)
{
    char buf[8] = {};
    {
        Pipe p;
        p.close_w();
        errno = 0;
        EXPECT_EQ(bread(p.r, buf, 4, 1), 0);
        EXPECT_EQ(errno, ENODATA);
    }
    {
        Pipe p;
        ASSERT_EQ(write(p.w, "ab", 2), 2);
        p.close_w();
        EXPECT_FAILS(bread(p.r, buf, 4, 1), ENODATA);
        EXPECT_EQ(std::string(buf, 2), "ab");
    }
    {
        Pipe p;
        ASSERT_EQ(write(p.w, "xyz", 3), 3);
        p.close_w();
        errno = 4242;
        EXPECT_EQ(nread(p.r, buf, sizeof buf, 1), 3);
        EXPECT_EQ(std::string(buf, 3), "xyz");
        EXPECT_EQ(nread(p.r, buf, sizeof buf, 1), 0);
        EXPECT_EQ(errno, 4242);
    }
}

TEST_F(TimedIO, ZeroSecondsFailsWithoutPause)
{
    Pipe p;
    char buf[8] = {};
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FAILS(bread(p.r, buf, 4, 0), ETIME);
    EXPECT_FAILS(nread(p.r, buf, 4, 0), ETIME);
    // No wait at all: a single fruitless attempt takes microseconds.
    EXPECT_LT(seconds_since(t0), 0.1);

    // What was read before the time ran out stays in the buffer.
    ASSERT_EQ(write(p.w, "ab", 2), 2);
    EXPECT_FAILS(bread(p.r, buf, 4, 0), ETIME);
    EXPECT_EQ(std::string(buf, 2), "ab");

    fill(p.w);
    t0 = std::chrono::steady_clock::now();
    EXPECT_FAILS(bwrite(p.w, "cd", 2, 0), ETIME);
    EXPECT_FAILS(nwrite(p.w, "cd", 2, 0), ETIME);
    EXPECT_LT(seconds_since(t0), 0.1);
}

TEST_F(TimedIO, NoLimitWaitsForALateWriter)
{
    Pipe p;
    pid_t pid = late_writer(p, {{300, "late"}, {300, "x"}, {300, ""}});
    p.close_w();
    char buf[8] = {};
    EXPECT_EQ(bread(p.r, buf, 4, kForever), 4);
    EXPECT_EQ(std::string(buf, 4), "late");
    EXPECT_EQ(nread(p.r, buf, sizeof buf, kForever), 1);
    EXPECT_EQ(buf[0], 'x');
    // End of file after fruitless attempts still leaves errno alone.
    errno = 4242;
    EXPECT_EQ(nread(p.r, buf, sizeof buf, kForever), 0);
    EXPECT_EQ(errno, 4242);
    EXPECT_EQ(kt::code(kt::reap(pid)), 0);
}

// Bytes come one a second for four seconds: more than the limit in all,
// but never more than a second apart, so each one renews the reference.
TEST_F(TimedIO, ProgressRenewsTheLimit)
{
    Pipe p;
    pid_t pid = late_writer(p, {{1000, "a"}, {1000, "b"}, {1000, "c"}, {1000, "d"}});
    p.close_w();
    char buf[4] = {};
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(bread(p.r, buf, 4, 2), 4) << strerror(errno);
    EXPECT_GT(seconds_since(t0), 3.0);
    EXPECT_EQ(std::string(buf, 4), "abcd");
    EXPECT_EQ(kt::code(kt::reap(pid)), 0);
}

TEST_F(TimedIO, BwriteToAFullPipeTimesOut)
{
    Pipe p;
    fill(p.w);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FAILS(bwrite(p.w, "x", 1, 1), ETIME);
    double took = seconds_since(t0);
    // More than one whole second of the clock, and not much more than two.
    EXPECT_GT(took, 1.0);
    EXPECT_LT(took, 3.0);
}

TEST_F(TimedIO, NwriteTakesWhatFits)
{
    Pipe p;
    ASSERT_EQ(fcntl(p.w, F_SETPIPE_SZ, 4096), 4096);
    std::string first(1000, 'f');
    ASSERT_EQ(write(p.w, first.data(), first.size()), (ssize_t)first.size());
    std::string data(6000, '\0');
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (char)('a' + i % 26);
    int n = nwrite(p.w, data.data(), data.size(), 1);
    ASSERT_GT(n, 0) << strerror(errno);
    EXPECT_LT(n, (int)data.size());
    p.close_w();
    EXPECT_EQ(kt::read_all(p.r), first + data.substr(0, (size_t)n));
}

// Five pipefuls through a one-page pipe whose reader starts late: bwrite
// goes on behind each partial write until all is sent, in order.
TEST_F(TimedIO, BwriteWaitsForRoom)
{
    Pipe p;
    ASSERT_EQ(fcntl(p.w, F_SETPIPE_SZ, 4096), 4096);
    std::string data(5 * 4096 + 123, '\0');
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (char)(i * 7 % 251);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(p.w);
        usleep(200000);
        _exit(kt::read_all(p.r) == data ? 0 : 1);
    }
    EXPECT_EQ(bwrite(p.w, data.data(), data.size(), 2), (int)data.size()) << strerror(errno);
    p.close_w();
    EXPECT_EQ(kt::code(kt::reap(pid)), 0);
}

// Flags are as they were after every kind of outcome, on a blocking and on
// a non-blocking pipe.
TEST_F(TimedIO, FlagsAsTheyWere)
{
    for (int mode : {0, O_NONBLOCK}) {
        SCOPED_TRACE(mode ? "non-blocking" : "blocking");
        Pipe p;
        fcntl(p.r, F_SETFL, flags(p.r) | mode);
        fcntl(p.w, F_SETFL, flags(p.w) | mode);
        const int rf = flags(p.r), wf = flags(p.w);
        ASSERT_EQ(rf & O_NONBLOCK, mode);
        char buf[8];

        EXPECT_FAILS(nread(p.r, buf, 4, 0), ETIME);
        EXPECT_EQ(flags(p.r), rf);
        EXPECT_EQ(nwrite(p.w, "abc", 3, 0), 3);
        EXPECT_EQ(flags(p.w), wf);
        EXPECT_EQ(bread(p.r, buf, 3, 0), 3);
        EXPECT_EQ(flags(p.r), rf);
        fill(p.w);
        EXPECT_FAILS(bwrite(p.w, "x", 1, 0), ETIME);
        EXPECT_EQ(flags(p.w), wf);
        EXPECT_FAILS(bwrite(p.r, "x", 1, 0), EBADF); // the read end
        EXPECT_EQ(flags(p.r), rf);
        p.close_w();
        while (nread(p.r, buf, sizeof buf, 0) > 0) {
        }
        EXPECT_EQ(bread(p.r, buf, 1, 0), 0);
        EXPECT_EQ(flags(p.r), rf);
    }
}

TEST_F(TimedIO, BrokenPipe)
{
    int status = kt::forked([] {
        signal(SIGPIPE, SIG_IGN);
        Pipe p;
        p.close_r();
        int before = flags(p.w);
        errno = 0;
        if (bwrite(p.w, "abc", 3, 1) != -1 || errno != EPIPE)
            return 1;
        errno = 0;
        if (nwrite(p.w, "abc", 3, 1) != -1 || errno != EPIPE)
            return 2;
        return flags(p.w) == before ? 0 : 3;
    });
    EXPECT_EQ(kt::code(status), 0);
}

// The kinds of descriptor the calls are given, each blocking or
// non-blocking at the start.
enum class Kind { Pipe, Fifo, Socket, Pty };

const char *kind_name(Kind k)
{
    static constexpr const char *kNames[] = {"pipe", "fifo", "socket", "pty"};
    return kNames[static_cast<int>(k)];
}

// The descriptor a call is given (`mine`) and its other side (`peer`):
// what peer writes arrives at mine, and what mine writes arrives at peer.
// For a pipe or FIFO that takes two pairs of ends; mine's flags hold
// O_NONBLOCK or not as asked, the rest are blocking.
struct Ends {
    int mine = -1, peer = -1;
    std::vector<int> all;
    Ends() = default;
    Ends(const Ends &) = delete;
    Ends &operator=(const Ends &) = delete;
    ~Ends()
    {
        for (int fd : all)
            close(fd);
    }
};

// Ends of kind k for reading (mine reads) or for writing (mine writes);
// false when the kind cannot be made here.
bool make_ends(Ends &e, Kind k, bool writing, int mode, const kt::ScratchDir &dir)
{
    int r = -1, w = -1;
    switch (k) {
    case Kind::Pipe: {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0)
            return false;
        r = p[0];
        w = p[1];
        e.all = {r, w};
        break;
    }
    case Kind::Fifo: {
        std::string path = dir / (writing ? "fifo-w" : "fifo-r");
        if (mkfifo(path.c_str(), 0600) != 0)
            return false;
        r = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        w = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        e.all = {r, w};
        if (r < 0 || w < 0)
            return false;
        fcntl(r, F_SETFL, 0);
        break;
    }
    case Kind::Socket: {
        int s[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s) != 0)
            return false;
        e.all = {s[0], s[1]};
        e.mine = s[0];
        e.peer = s[1];
        break;
    }
    case Kind::Pty: {
        // mine is the terminal side in raw mode, so bytes pass unchanged.
        int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (m < 0)
            return false;
        e.all = {m};
        if (grantpt(m) != 0 || unlockpt(m) != 0)
            return false;
        int t = open(ptsname(m), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (t < 0)
            return false;
        e.all.push_back(t);
        struct termios raw;
        if (tcgetattr(t, &raw) != 0)
            return false;
        cfmakeraw(&raw);
        if (tcsetattr(t, TCSANOW, &raw) != 0)
            return false;
        e.mine = t;
        e.peer = m;
        break;
    }
    }
    if (r >= 0) {
        e.mine = writing ? w : r;
        e.peer = writing ? r : w;
    }
    fcntl(e.mine, F_SETFL, flags(e.mine) | mode);
    return true;
}

// Writes into fd until nothing more fits, not even one byte; returns the
// bytes it holds. A pseudo-terminal moves what it holds on to the other
// side's line discipline after a moment, so it is filled until a pass,
// after a pause, takes nothing.
size_t fill_up(int fd)
{
    int old = flags(fd);
    fcntl(fd, F_SETFL, old | O_NONBLOCK);
    struct stat st;
    fstat(fd, &st);
    if (S_ISFIFO(st.st_mode))
        fcntl(fd, F_SETPIPE_SZ, 4096);
    static const char block[512] = {};
    size_t total = 0;
    for (bool moved = true; moved;) {
        moved = false;
        for (size_t len : {sizeof block, size_t{1}})
            for (ssize_t n; (n = write(fd, block, len)) > 0;) {
                total += (size_t)n;
                moved = true;
            }
        if (moved)
            sleep_ms(50);
    }
    fcntl(fd, F_SETFL, old);
    return total;
}

void PrintTo(Kind k, std::ostream *os) { *os << kind_name(k); }

// The four calls, for tables of cases.
enum class Call { Bread, Nread, Bwrite, Nwrite };

const char *call_name(Call c)
{
    static constexpr const char *kNames[] = {"bread", "nread", "bwrite", "nwrite"};
    return kNames[static_cast<int>(c)];
}

void PrintTo(Call c, std::ostream *os) { *os << call_name(c); }

// Forks another holder of fd's open file description that clears
// O_NONBLOCK on it in a tight loop until it is killed.
pid_t start_sharer(int fd)
{
    const int blocking = flags(fd) & ~O_NONBLOCK;
    return kt::start([fd, blocking] {
        for (;;)
            fcntl(fd, F_SETFL, blocking);
        return 0;
    });
}

// Forks a reader that starts late and reads fd in small pieces: it skips
// the first `skip` bytes and ends with 0 when the rest is `want`.
pid_t slow_reader(int fd, size_t skip, const std::string &want)
{
    return kt::start([fd, skip, &want] {
        sleep_ms(200);
        std::string got;
        char piece[700];
        while (got.size() < skip + want.size()) {
            ssize_t n = read(fd, piece, sizeof piece);
            if (n <= 0)
                return 2;
            got.append(piece, (size_t)n);
        }
        return got.substr(skip) == want ? 0 : 1;
    });
}

const auto kAllKinds = ::testing::Values(Kind::Pipe, Kind::Fifo, Kind::Socket, Kind::Pty);
const auto kAllCalls = ::testing::Values(Call::Bread, Call::Nread, Call::Bwrite, Call::Nwrite);

using Mode = std::tuple<Kind, int>;

std::string mode_name(Kind k, int mode)
{
    return std::string(kind_name(k)) + (mode ? "_nonblocking" : "_blocking");
}

class TimedIOKinds : public kt::Clean, public ::testing::WithParamInterface<Mode> {};

// Reading: no data and no waiting, a late peer's bytes, a time out by the
// limit, end of file; the flags as they were after each.
TEST_P(TimedIOKinds, Reads)
{
    auto [kind, mode] = GetParam();
    kt::ScratchDir dir;
    Ends e;
    ASSERT_TRUE(make_ends(e, kind, false, mode, dir)) << strerror(errno);
    const int before = flags(e.mine);
    ASSERT_EQ(before & O_NONBLOCK, mode);
    char buf[16] = {};

    EXPECT_FAILS(nread(e.mine, buf, sizeof buf, 0), ETIME);
    EXPECT_EQ(flags(e.mine), before);

    pid_t pid = late_writer(e.peer, e.mine, {{200, "la"}, {200, "te"}, {200, "!"}});
    EXPECT_EQ(bread(e.mine, buf, 4, 2), 4) << strerror(errno);
    EXPECT_EQ(std::string(buf, 4), "late");
    EXPECT_EQ(nread(e.mine, buf, sizeof buf, 2), 1) << strerror(errno);
    EXPECT_EQ(buf[0], '!');
    EXPECT_EQ(kt::code(kt::reap(pid)), 0);
    EXPECT_EQ(flags(e.mine), before);

    double t0 = kt::now();
    EXPECT_FAILS(bread(e.mine, buf, 4, 1), ETIME);
    double took = kt::now() - t0;
    EXPECT_GT(took, 1.0);
    EXPECT_LT(took, 3.0);
    EXPECT_EQ(flags(e.mine), before);

    if (kind == Kind::Pty)
        return; // a terminal's side has no end of file while the other is open
    ASSERT_EQ(write(e.peer, "z", 1), 1);
    close(e.peer);
    e.all.erase(std::find(e.all.begin(), e.all.end(), e.peer));
    EXPECT_FAILS(bread(e.mine, buf, 4, 1), ENODATA);
    EXPECT_EQ(buf[0], 'z');
    errno = 4242;
    EXPECT_EQ(nread(e.mine, buf, sizeof buf, 1), 0);
    EXPECT_EQ(errno, 4242);
    EXPECT_EQ(flags(e.mine), before);
}

// Writing: what fits goes at once, a full one times out by the limit, and
// a slow reader gets everything, in order.
TEST_P(TimedIOKinds, Writes)
{
    auto [kind, mode] = GetParam();
    kt::ScratchDir dir;
    Ends e;
    ASSERT_TRUE(make_ends(e, kind, true, mode, dir)) << strerror(errno);
    const int before = flags(e.mine);
    char buf[16] = {};

    EXPECT_EQ(nwrite(e.mine, "abc", 3, 0), 3) << strerror(errno);
    ASSERT_TRUE(kt::eventually([&] { return waiting(e.peer) == 3; }));
    ASSERT_EQ(read(e.peer, buf, sizeof buf), 3);
    EXPECT_EQ(std::string(buf, 3), "abc");
    EXPECT_EQ(flags(e.mine), before);

    size_t held = fill_up(e.mine);
    EXPECT_FAILS(nwrite(e.mine, "x", 1, 0), ETIME);
    double t0 = kt::now();
    EXPECT_FAILS(bwrite(e.mine, "x", 1, 1), ETIME);
    double took = kt::now() - t0;
    EXPECT_GT(took, 1.0);
    EXPECT_LT(took, 3.0);
    EXPECT_EQ(flags(e.mine), before);

    // A reader that starts late and reads in small pieces: bwrite goes on
    // behind each partial write until all is sent.
    std::string data(3 * held + 4321, '\0');
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (char)('a' + i * 7 % 26);
    pid_t pid = slow_reader(e.peer, held, data);
    EXPECT_EQ(bwrite(e.mine, data.data(), data.size(), 2), (int)data.size()) << strerror(errno);
    EXPECT_EQ(kt::code(kt::reap(pid)), 0);
    EXPECT_EQ(flags(e.mine), before);
}

std::string param_name(const ::testing::TestParamInfo<Mode> &info)
{
    return mode_name(std::get<0>(info.param), std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(All, TimedIOKinds,
                         ::testing::Combine(kAllKinds, ::testing::Values(0, O_NONBLOCK)),
                         param_name);

// A FIFO the caller cannot open again (it belongs to another user and lets
// no one else open it) is waited on with poll, read only when poll said so
// and written at most PIPE_BUF at a time, and its flags are never changed,
// blocking or not, also with a sharer that clears O_NONBLOCK meanwhile.
TEST_F(TimedIO, FifoThatCannotBeOpenedAgain)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to give the FIFO to another user";
    for (int mode : {0, O_NONBLOCK}) {
        SCOPED_TRACE(mode ? "non-blocking" : "blocking");
        // Made and removed by the test process: the child that turns into
        // nobody could not remove root's FIFOs.
        kt::ScratchDir dir;
        EXPECT_EQ(kt::code(kt::forked([mode, &dir] {
                      alarm(30);
                      Ends in, out;
                      CHECK(make_ends(in, Kind::Fifo, false, mode, dir));
                      CHECK(make_ends(out, Kind::Fifo, true, mode, dir));
                      // The FIFOs stay root's, mode 0600; /proc/self stays
                      // this process's own.
                      CHECK_EQ(setresuid(65534, 65534, 65534), 0);
                      prctl(PR_SET_DUMPABLE, 1);
                      char path[64];
                      snprintf(path, sizeof path, "/proc/self/fd/%d", in.mine);
                      CHECK_EQ(open(path, O_RDONLY | O_NONBLOCK), -1);
                      CHECK_EQ(errno, EACCES);
                      const int rf = flags(in.mine), wf = flags(out.mine);
                      pid_t sharer = start_sharer(in.mine);
                      char buf[16] = {};
                      pid_t pid = late_writer(in.peer, in.mine, {{200, "late"}});
                      CHECK_EQ(bread(in.mine, buf, 4, 2), 4) << strerror(errno);
                      CHECK_EQ(std::string(buf, 4), "late");
                      CHECK_EQ(kt::code(kt::reap(pid)), 0);
                      double t0 = kt::now();
                      CHECK_FAILS(nread(in.mine, buf, sizeof buf, 1), ETIME);
                      CHECK(kt::now() - t0 > 1.0);
                      CHECK(kt::now() - t0 < 3.0);
                      kill(sharer, SIGKILL);
                      kt::reap(sharer);
                      if (mode)
                          fcntl(in.mine, F_SETFL, rf);
                      CHECK_EQ(flags(in.mine), rf);

                      // A one-page FIFO whose reader does not read: one
                      // page goes, and then the call ends by its limit.
                      std::string data(5 * 4096 + 77, 'q');
                      CHECK_EQ(fcntl(out.mine, F_SETPIPE_SZ, 4096), 4096);
                      CHECK_FAILS(bwrite(out.mine, data.data(), data.size(), 1), ETIME);
                      CHECK_EQ(waiting(out.peer), 4096);
                      char page[4096];
                      CHECK_EQ(read(out.peer, page, sizeof page), (ssize_t)sizeof page);
                      size_t held = fill_up(out.mine);
                      CHECK_FAILS(bwrite(out.mine, "x", 1, 1), ETIME);
                      CHECK_EQ(flags(out.mine), wf);
                      pid_t reader = slow_reader(out.peer, held, data);
                      CHECK_EQ(bwrite(out.mine, data.data(), data.size(), 2), (int)data.size())
                          << strerror(errno);
                      CHECK_EQ(kt::code(kt::reap(reader)), 0);
                      CHECK_EQ(flags(out.mine), wf);
                      return 0;
                  })),
                  0);
    }
}

// A regular file is read and written as it is: nothing to wait for there.
TEST_F(TimedIO, RegularFile)
{
    kt::ScratchDir dir;
    std::string path = dir / "file";
    kt::write_file(path, "abcdef");
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const int before = flags(fd);
    char buf[8] = {};
    EXPECT_EQ(bread(fd, buf, 4, 0), 4);
    EXPECT_EQ(std::string(buf, 4), "abcd");
    EXPECT_FAILS(bread(fd, buf, 4, 0), ENODATA);
    EXPECT_EQ(std::string(buf, 2), "ef");
    EXPECT_EQ(nwrite(fd, "gh", 2, 0), 2);
    EXPECT_EQ(bwrite(fd, "ij", 2, 0), 2);
    EXPECT_EQ(flags(fd), before);
    close(fd);
    EXPECT_EQ(kt::read_file(path), "abcdefghij");
}

// Another holder of the descriptor clears O_NONBLOCK in a tight loop, and a
// SIGTERM comes 300 ms into the call: the handler runs at once, and the
// call still ends by its limit, on an empty descriptor for the reads and a
// full one for the writes.
using Shared = std::tuple<Kind, int, Call>;

volatile sig_atomic_t term_ms = -1;
double term_from = 0;

void on_term(int)
{
    term_ms = (sig_atomic_t)((kt::now() - term_from) * 1000);
}

class TimedIOSharer : public kt::Clean, public ::testing::WithParamInterface<Shared> {};

TEST_P(TimedIOSharer, EndsByItsLimitAndHearsSignals)
{
    auto [kind, mode, call] = GetParam();
    const bool writing = call == Call::Bwrite || call == Call::Nwrite;
    int status = kt::forked([&, kind = kind, mode = mode, call = call] {
        alarm(15);
        kt::ScratchDir dir;
        Ends e;
        CHECK(make_ends(e, kind, writing, mode, dir));
        if (writing)
            fill_up(e.mine);
        pid_t sharer = start_sharer(e.mine);
        struct sigaction sa = {};
        sa.sa_handler = on_term;
        sa.sa_flags = SA_RESTART;
        CHECK(sigaction(SIGTERM, &sa, nullptr) == 0);
        const pid_t self = getpid();
        pid_t signaller = kt::start([self] {
            sleep_ms(300);
            return kill(self, SIGTERM) == 0 ? 0 : 1;
        });
        term_from = kt::now();
        char buf[8];
        errno = 0;
        int rc = call == Call::Bread   ? bread(e.mine, buf, sizeof buf, 2)
                 : call == Call::Nread ? nread(e.mine, buf, sizeof buf, 2)
                 : call == Call::Bwrite ? bwrite(e.mine, "abcdefgh", 8, 2)
                                        : nwrite(e.mine, "abcdefgh", 8, 2);
        int err = errno;
        double took = kt::now() - term_from;
        kill(sharer, SIGKILL);
        kt::reap(sharer);
        CHECK(kt::code(kt::reap(signaller)) == 0);
        CHECK(rc == -1);
        CHECK(err == ETIME);
        CHECK(took > 2.0 && took < 4.0);
        CHECK(term_ms >= 0 && term_ms < 1000);
        return 0;
    });
    EXPECT_EQ(kt::code(status), 0) << "-1014 is SIGALRM: the call outlived its limit";
}

std::string shared_name(const ::testing::TestParamInfo<Shared> &info)
{
    return mode_name(std::get<0>(info.param), std::get<1>(info.param)) + "_" +
           call_name(std::get<2>(info.param));
}

INSTANTIATE_TEST_SUITE_P(All, TimedIOSharer,
                         ::testing::Combine(kAllKinds, ::testing::Values(0, O_NONBLOCK),
                                            kAllCalls),
                         shared_name);

// The limit against the wall clock: past 19 January 2038 for the program
// under test alone, starting one second before that date and crossing it,
// and stepped back or forward an hour half a second into the call. Each
// call with a 2 s limit on an empty (or full) pipe ends by its limit.
constexpr long long k2038 = 0x80000000LL; // the first second 32 bits cannot hold

struct WallClock {
    const char *name;
    long long at;   // KAVREL_CLOCK_AT through the clock shim, or 0: the real clock
    long long step; // the probe's own step of the wall clock, or 0
};

const WallClock kWallClocks[] = {
    {"past2038", k2038 + 400LL * 86400, 0},
    {"crossing2038", k2038 - 1, 0},
    {"stepped_back", 0, -3600},
    {"stepped_forward", 0, 3600},
};

void PrintTo(const WallClock &c, std::ostream *os) { *os << c.name; }

using Dated = std::tuple<Call, WallClock>;

class TimedIOClock : public kt::Clean, public ::testing::WithParamInterface<Dated> {};

TEST_P(TimedIOClock, EndsByItsLimit)
{
    auto [call, clock] = GetParam();
    std::vector<std::string> env;
    if (clock.at != 0) {
        env.push_back("LD_PRELOAD=" KAVREL_CLOCKSHIM);
        env.push_back("KAVREL_CLOCK_AT=" + std::to_string(clock.at));
        // The shim loads ahead of the sanitizer's runtime.
        const char *old = getenv("ASAN_OPTIONS");
        env.push_back(std::string("ASAN_OPTIONS=") + (old ? std::string(old) + ":" : "") +
                      "verify_asan_link_order=0");
    }
    if (clock.step != 0)
        env.push_back("TIMEDIO_PROBE_STEP=" + std::to_string(clock.step));
    kt::Run r = kt::run({std::string(KAVREL_HELPERS_DIR) + "/timedio_probe.d/timedio_probe",
                         "limit", call_name(call), "2"},
                        env);
    ASSERT_EQ(kt::code(r.status), 0) << "-1014 is SIGALRM: the call outlived its limit\n"
                                     << r.out << r.err;
    long long wall0 = 0, wall1 = 0, ms = 0;
    std::istringstream(r.out) >> wall0 >> wall1 >> ms;
    EXPECT_GT(ms, 2000);
    EXPECT_LT(ms, 3500);
    // The probe's wall clock was the one asked for.
    if (clock.at != 0) {
        EXPECT_GE(wall0, clock.at);
        EXPECT_LT(wall0, clock.at + 5);
        EXPECT_GE(wall1, k2038);
    } else {
        EXPECT_GE(wall1 - wall0, clock.step + 2);
        EXPECT_LE(wall1 - wall0, clock.step + 5);
    }
}

std::string dated_name(const ::testing::TestParamInfo<Dated> &info)
{
    return std::string(call_name(std::get<0>(info.param))) + "_" + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(All, TimedIOClock,
                         ::testing::Combine(kAllCalls, ::testing::ValuesIn(kWallClocks)),
                         dated_name);

// The calls the probe made between its two markers, one per line, as
// strace printed them.
std::vector<std::string> traced_calls(const std::string &file)
{
    std::vector<std::string> calls;
    std::ifstream in(file);
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("write(-1, \"begin\"", 0) == 0) {
            inside = true;
            continue;
        }
        if (line.rfind("write(-1, \"end\"", 0) == 0)
            break;
        if (inside && line.find('(') != std::string::npos)
            calls.push_back(line);
    }
    return calls;
}

std::string call_of(const std::string &line) { return line.substr(0, line.find('(')); }

// The first argument of a traced call, as a number.
int first_arg(const std::string &line)
{
    size_t open = line.find('(');
    return open == std::string::npos ? -1 : atoi(line.c_str() + open + 1);
}

// What a traced call returned, as a number.
long result_of(const std::string &line)
{
    size_t eq = line.rfind(" = ");
    return eq == std::string::npos ? -1 : atol(line.c_str() + eq + 3);
}

// A poll's timeout: its last argument.
int poll_timeout(const std::string &line)
{
    size_t close = line.find(") = ");
    size_t comma = line.rfind(", ", close);
    return atoi(line.c_str() + comma + 2);
}

// Under strace, timedio_probe waits in bread on an empty descriptor of each
// kind until its one-second limit is up. No attempt can wait whatever the
// flags say: a pipe is read with RWF_NOWAIT, or, where the kernel refuses
// that (a FIFO here), through a description of the call's own opened
// non-blocking; a socket only with MSG_DONTWAIT; a terminal only after poll
// said there is something (never, here). The waiting is poll on the
// caller's descriptor, at most 100 ms at a time; the flags are only read,
// once, and the signal mask is never touched.
class TimedIOTrace : public kt::Clean, public ::testing::WithParamInterface<const char *> {};

TEST_P(TimedIOTrace, NoAttemptCanWait)
{
    const std::string kind = GetParam();
    if (KT_ASAN)
        GTEST_SKIP() << "the sanitizer's leak check cannot run under strace";
    kt::Run check = kt::run({"strace", "-o", "/dev/null", "true"});
    if (kt::code(check.status) != 0)
        GTEST_SKIP() << "strace cannot trace here: " << check.err;
    kt::ScratchDir dir;
    std::string out = dir / "trace";
    kt::Run r = kt::run({"strace", "-o", out,
                         std::string(KAVREL_HELPERS_DIR) + "/timedio_probe.d/timedio_probe",
                         "trace", kind, dir.path()});
    ASSERT_EQ(kt::code(r.status), 0) << "bread did not time out: " << r.err;

    int fd = -1, own = -1, getfl = 0, waits = 0, checks = 0, reads = 0, refused = 0;
    bool closed_own = false;
    for (const std::string &line : traced_calls(out)) {
        std::string name = call_of(line);
        SCOPED_TRACE(line);
        EXPECT_EQ(line.find("F_SETFL"), std::string::npos);
        EXPECT_EQ(name.find("sigprocmask"), std::string::npos);
        EXPECT_EQ(name.find("select"), std::string::npos);
        if (line.find("F_GETFL") != std::string::npos) {
            getfl++;
            fd = first_arg(line);
        } else if (name == "openat" && line.find("/proc/self/fd/") != std::string::npos) {
            EXPECT_EQ(refused, 1);
            EXPECT_NE(line.find("\"/proc/self/fd/" + std::to_string(fd) + "\""),
                      std::string::npos);
            EXPECT_NE(line.find("O_NONBLOCK"), std::string::npos);
            own = (int)result_of(line);
        } else if (name == "poll") {
            EXPECT_NE(line.find("[{fd=" + std::to_string(fd) + ", events=POLLIN}]"),
                      std::string::npos);
            int ms = poll_timeout(line);
            EXPECT_LE(ms, 100);
            EXPECT_GE(ms, 0);
            (ms > 0 ? waits : checks)++;
        } else if (name == "preadv2") {
            EXPECT_EQ(first_arg(line), fd);
            EXPECT_NE(line.find("RWF_NOWAIT"), std::string::npos);
            if (line.find("EOPNOTSUPP") != std::string::npos)
                refused++;
            else
                reads++;
        } else if (name == "read" || name.find("recv") == 0) {
            reads++;
            if (kind == "socket") {
                EXPECT_NE(name, "read");
                EXPECT_NE(line.find("MSG_DONTWAIT"), std::string::npos);
            } else {
                EXPECT_GE(own, 0);
                EXPECT_EQ(first_arg(line), own);
            }
        } else if (name == "close") {
            EXPECT_EQ(first_arg(line), own);
            closed_own = true;
        }
    }
    EXPECT_EQ(getfl, 1);
    EXPECT_LE(refused, 1);
    EXPECT_EQ(closed_own, own >= 0);
    // One to two seconds of slices of at most 100 ms, the last one short.
    EXPECT_GE(waits, 10);
    EXPECT_LE(waits, 25);
    if (kind == "pty") {
        EXPECT_EQ(reads, 0);
        EXPECT_EQ(checks, waits + 1);
    } else {
        EXPECT_EQ(reads, waits + 1);
        EXPECT_EQ(checks, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(All, TimedIOTrace,
                         ::testing::Values("pipe", "pipe-nonblock", "fifo", "socket", "pty"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             std::string n = info.param;
                             for (char &c : n)
                                 if (c == '-')
                                     c = '_';
                             return n;
                         });

} // namespace
