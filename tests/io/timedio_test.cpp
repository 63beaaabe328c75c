// Timed reads and writes on pipes: results and errno at end of file, time
// out and error; waiting for late peers; the descriptor's flags after every
// call; and, under strace, the shape of each attempt.
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "testutil.h"

namespace {

constexpr unsigned kNoLimit = 0xFFFFFFFFu;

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

// Forks a writer that, step by step, waits the given milliseconds and then
// writes the given bytes to p.w (nothing for an empty text); it exits after
// the last step, which closes its end. The caller then closes its own copy
// of p.w when it wants to see end of file.
pid_t late_writer(const Pipe &p, const std::vector<std::pair<int, std::string>> &steps)
{
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(p.r);
        for (const auto &[ms, bytes] : steps) {
            struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
            while (nanosleep(&ts, &ts) == -1 && errno == EINTR) {
            }
            if (!bytes.empty() && write(p.w, bytes.data(), bytes.size()) != (ssize_t)bytes.size())
                _exit(1);
        }
        _exit(0);
    }
    return pid;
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
    EXPECT_FAILS(nread(fd, buf, 1, kNoLimit), EBADF);
    EXPECT_FAILS(bwrite(fd, buf, 1, 0), EBADF);
    EXPECT_FAILS(nwrite(fd, buf, 1, kNoLimit), EBADF);

    // A descriptor whose flags can be read but not set: the switch to
    // non-blocking mode fails, and the mask is back (checked at TearDown).
    int opath = open(".", O_PATH);
    ASSERT_GE(opath, 0);
    EXPECT_FAILS(bread(opath, buf, 1, kNoLimit), EBADF);
    EXPECT_FAILS(nwrite(opath, buf, 1, kNoLimit), EBADF);
    close(opath);
}

// Bytes waiting in a pipe.
int waiting(int fd)
{
    int n = -1;
    ioctl(fd, FIONREAD, &n);
    return n;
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
    // A pause is 100 ms; a single fruitless attempt takes microseconds.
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
    EXPECT_EQ(bread(p.r, buf, 4, kNoLimit), 4);
    EXPECT_EQ(std::string(buf, 4), "late");
    EXPECT_EQ(nread(p.r, buf, sizeof buf, kNoLimit), 1);
    EXPECT_EQ(buf[0], 'x');
    // End of file after fruitless attempts still leaves errno alone.
    errno = 4242;
    EXPECT_EQ(nread(p.r, buf, sizeof buf, kNoLimit), 0);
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
    // More than one whole second by the clock, plus at most one pause.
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
TEST_F(TimedIO, FlagsPutBack)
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

// Traces timedio_probe waiting in bread until its one-second limit is up.
std::vector<std::string> trace_probe(const char *mode)
{
    if (KT_ASAN)
        return {"skip: the sanitizer's leak check cannot run under strace"};
    kt::Run check = kt::run({"strace", "-o", "/dev/null", "true"});
    if (kt::code(check.status) != 0)
        return {"skip: strace cannot trace here: " + check.err};
    kt::ScratchDir dir;
    std::string out = dir / "trace";
    kt::Run r = kt::run({"strace", "-o", out, std::string(KAVREL_HELPERS_DIR) +
                                                  "/timedio_probe.d/timedio_probe",
                         mode});
    EXPECT_EQ(kt::code(r.status), 0) << "bread did not time out: " << r.err;
    return traced_calls(out);
}

std::string call_name(const std::string &line) { return line.substr(0, line.find('(')); }

bool is_wait_call(const std::string &name)
{
    return name.find("select") != std::string::npos || name.find("poll") != std::string::npos;
}

// On a blocking descriptor: all signals blocked, then the switch, then the
// read, then the flags put back and the mask restored; the pauses happen
// outside, and nothing waits in select or poll.
TEST_F(TimedIO, TraceBlockingAttempts)
{
    std::vector<std::string> calls = trace_probe("block");
    if (!calls.empty() && calls[0].rfind("skip:", 0) == 0)
        GTEST_SKIP() << calls[0];
    bool blocked = false, switched = false;
    int reads = 0, pauses = 0, getfl = 0;
    for (const std::string &line : calls) {
        std::string name = call_name(line);
        SCOPED_TRACE(line);
        EXPECT_FALSE(is_wait_call(name));
        if (name == "rt_sigprocmask") {
            if (line.find("SIG_BLOCK, ~[") != std::string::npos) {
                EXPECT_FALSE(switched);
                blocked = true;
            } else if (line.find("SIG_SETMASK") != std::string::npos) {
                EXPECT_FALSE(switched);
                blocked = false;
            }
        } else if (name.rfind("fcntl", 0) == 0 && line.find("F_GETFL") != std::string::npos) {
            getfl++;
        } else if (name.rfind("fcntl", 0) == 0 && line.find("F_SETFL") != std::string::npos) {
            EXPECT_TRUE(blocked);
            switched = line.find("O_NONBLOCK") != std::string::npos;
        } else if (name == "read") {
            EXPECT_TRUE(switched);
            reads++;
        } else if (name.find("nanosleep") != std::string::npos) {
            EXPECT_FALSE(blocked || switched);
            pauses++;
        }
    }
    EXPECT_FALSE(blocked || switched);
    EXPECT_EQ(getfl, 1);
    // One to two seconds of 100 ms pauses.
    EXPECT_GE(pauses, 9);
    EXPECT_EQ(reads, pauses + 1);
}

// On a non-blocking descriptor the flags are never written and the signal
// mask is not touched.
TEST_F(TimedIO, TraceNonBlockingAttempts)
{
    std::vector<std::string> calls = trace_probe("nonblock");
    if (!calls.empty() && calls[0].rfind("skip:", 0) == 0)
        GTEST_SKIP() << calls[0];
    int reads = 0;
    for (const std::string &line : calls) {
        std::string name = call_name(line);
        SCOPED_TRACE(line);
        EXPECT_FALSE(is_wait_call(name));
        EXPECT_EQ(line.find("F_SETFL"), std::string::npos);
        EXPECT_NE(name, "rt_sigprocmask");
        reads += name == "read";
    }
    EXPECT_GE(reads, 10);
}

} // namespace
