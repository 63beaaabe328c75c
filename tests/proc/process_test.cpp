// User-id switching, joining the terminal's foreground group, and pauses.
// Each case runs in a forked child: ids, sessions, groups and dispositions
// are process-wide.
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <termios.h>
#include <time.h>

#include <string>

#include "testutil.h"

namespace {

struct Ids {
    uid_t r, e, s;
    bool operator==(const Ids &o) const { return r == o.r && e == o.e && s == o.s; }
};

std::ostream &operator<<(std::ostream &os, const Ids &i)
{
    return os << "{real " << i.r << ", effective " << i.e << ", saved " << i.s << "}";
}

Ids ids()
{
    Ids i{};
    getresuid(&i.r, &i.e, &i.s);
    return i;
}

constexpr uid_t kNobody = 65534;

double now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

volatile sig_atomic_t alarms;

void on_alarm(int) { alarms = alarms + 1; }

// Markers that show in a system-call trace and do nothing else.
void mark(const char *text) { (void)!write(-1, text, strlen(text)); }

// Run before the tests when the test below starts this program under strace:
// the pauses between the markers are what the trace is searched for.
[[maybe_unused]] const int sleepx_probe = [] {
    if (getenv("KT_SLEEPX_PROBE") == nullptr)
        return 0;
    mark("probe-zero");
    sleepx(0);
    mark("probe-negative");
    sleepx(-5);
    mark("probe-1500");
    sleepx(1500);
    mark("probe-end");
    _exit(0);
}();

} // namespace

// --- suid ------------------------------------------------------------------

TEST(Suid, InvalidModesAreRefusedAndChangeNoId)
{
    EXPECT_EQ(kt::code(kt::forked([] {
        // As root, make the ids differ so that a wrong switch would show.
        if (geteuid() == 0)
            CHECK_EQ(setreuid(kNobody, 0), 0);
        const Ids before = ids();
        const sigset_t mask = kt::current_mask();
        for (int mode : {3, -1, INT_MIN, INT_MAX, 0x100}) {
            CHECK_FAILS(suid(mode), EINVAL);
            CHECK_EQ(ids(), before) << "mode " << mode;
        }
        CHECK(kt::same_mask(kt::current_mask(), mask));
        return 0;
    })), 0);
}

TEST(Suid, EqualIdsMakeEveryModeANoOp)
{
    EXPECT_EQ(kt::code(kt::forked([] {
        if (geteuid() == 0)
            CHECK_EQ(setresuid(kNobody, kNobody, kNobody), 0);
        const Ids before = ids();
        for (int mode : {0, 1, 2, 1, 0}) {
            CHECK_EQ(suid(mode), 0) << "mode " << mode << ": " << strerror(errno);
            CHECK_EQ(ids(), before) << "mode " << mode;
        }
        return 0;
    })), 0);
}

TEST(Suid, SwitchesBetweenRealAndStartUpUserAndDropsForGood)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give the process two user ids";
    EXPECT_EQ(kt::code(kt::forked([] {
        // Real nobody, effective root: a set-user-id program's start.
        CHECK_EQ(setreuid(kNobody, 0), 0);
        CHECK_EQ(ids(), (Ids{kNobody, 0, 0}));
        const sigset_t mask = kt::current_mask();

        CHECK_EQ(suid(0), 0);
        CHECK_EQ(ids(), (Ids{kNobody, kNobody, 0}));
        CHECK_EQ(suid(1), 0);
        CHECK_EQ(ids(), (Ids{kNobody, 0, 0}));
        CHECK_EQ(suid(0), 0);

        // From the unprivileged side all three ids are replaced too.
        CHECK_EQ(suid(2), 0) << strerror(errno);
        CHECK_EQ(ids(), (Ids{kNobody, kNobody, kNobody}));
        CHECK_EQ(suid(1), 0);
        CHECK_EQ(ids(), (Ids{kNobody, kNobody, kNobody}));
        CHECK_EQ(seteuid(0), -1) << "root can be regained";
        CHECK_EQ(suid(0), 0);
        CHECK(kt::same_mask(kt::current_mask(), mask));
        return 0;
    })), 0);
}

// Mode 2 gives the start-up identity up for good whatever it was: root, or
// a service account of an ordinary set-user-id program, for which a plain
// setuid would change the effective id alone and keep the saved one. It
// holds from either side of a switch, and in a child PS_DROPUID starts.
TEST(Suid, DropGivesUpEveryStartUpIdentityForGood)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give the process two user ids";
    struct Case {
        const char *name;
        uid_t start; // effective and saved id at start-up; the real one is nobody
        bool switched_first;
    };
    const Case cases[] = {
        {"set-user-id root", 0, false},
        {"set-user-id root, switched to the real user first", 0, true},
        {"set-user-id service account", 999, false},
        {"set-user-id service account, switched to the real user first", 999, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(kt::code(kt::forked([&] {
            CHECK_EQ(setresuid(kNobody, c.start, c.start), 0);
            if (c.switched_first)
                CHECK_EQ(suid(0), 0);
            CHECK_EQ(suid(2), 0) << strerror(errno);
            CHECK_EQ(ids(), (Ids{kNobody, kNobody, kNobody}));
            CHECK_FAILS(seteuid(c.start), EPERM);
            CHECK_EQ(suid(1), 0);
            CHECK_EQ(ids(), (Ids{kNobody, kNobody, kNobody}));
            return 0;
        })), 0);
        // The program PS_DROPUID starts reports all four ids (real,
        // effective, saved, file system) as nobody's.
        std::string line = kt::child_text([&]() -> std::string {
            if (setresuid(kNobody, c.start, c.start) != 0)
                return "setresuid failed";
            if (c.switched_first && suid(0) != 0)
                return "suid(0) failed";
            const char *argv[] = {"sh", "-c", "grep ^Uid: /proc/self/status", nullptr};
            pproc p;
            if (pspawn(&p, PS_DROPUID | PS_OUT_PIPE | PS_ARGV, "/bin/sh", argv) != 0)
                return std::string("pspawn: ") + strerror(errno);
            std::string out = kt::read_all(fileno(p.out));
            fclose(p.out);
            int status = kt::reap(p.pid);
            return out + (kt::code(status) == 0 ? "" : " [program failed]");
        });
        EXPECT_EQ(line, "Uid:\t65534\t65534\t65534\t65534\n");
    }
}

TEST(Suid, IdsAreReadAtTheFirstCallEvenAnInvalidOne)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give the process two user ids";
    EXPECT_EQ(kt::code(kt::forked([] {
        CHECK_EQ(setreuid(kNobody, 0), 0);
        CHECK_FAILS(suid(7), EINVAL);
        // Ids changed behind suid's back are not read again.
        CHECK_EQ(setresuid(kNobody - 1, 0, 0), 0);
        CHECK_EQ(suid(0), 0);
        CHECK_EQ(geteuid(), kNobody);
        CHECK_EQ(suid(1), 0);
        CHECK_EQ(geteuid(), 0u);
        return 0;
    })), 0);
}

TEST(Suid, RefusedSwitchReportsEpermAndRestoresTheMask)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give the process two user ids";
    EXPECT_EQ(kt::code(kt::forked([] {
        CHECK_EQ(setreuid(kNobody, 0), 0);
        CHECK_EQ(suid(0), 0);
        // Root is given up without suid: its mode 1 can no longer work.
        CHECK_EQ(setresuid(kNobody, kNobody, kNobody), 0);
        const sigset_t mask = kt::current_mask();
        CHECK_FAILS(suid(1), EPERM);
        CHECK(kt::same_mask(kt::current_mask(), mask));
        CHECK_EQ(ids(), (Ids{kNobody, kNobody, kNobody}));
        return 0;
    })), 0);
}

// --- sleepx ----------------------------------------------------------------

TEST(Sleepx, ZeroReturnsWithoutASystemCall)
{
    errno = 12345;
    sleepx(0);
    EXPECT_EQ(errno, 12345);
}

TEST(Sleepx, NegativeTimesReturnAtOnceWithNanosleepsError)
{
    for (int ms : {-5, -1000, -1500, INT_MIN}) {
        errno = 0;
        const double start = now();
        sleepx(ms);
        EXPECT_EQ(errno, EINVAL) << ms;
        EXPECT_LT(now() - start, 0.5) << ms << " ms paused";
    }
}

TEST(Sleepx, HandledSignalsDoNotShortenThePause)
{
    EXPECT_EQ(kt::code(kt::forked([] {
        struct sigaction sa = {};
        sa.sa_handler = on_alarm;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0; // no restart: every alarm interrupts nanosleep
        CHECK_EQ(sigaction(SIGALRM, &sa, nullptr), 0);
        struct itimerval every = {{0, 100000}, {0, 100000}};
        CHECK_EQ(setitimer(ITIMER_REAL, &every, nullptr), 0);
        const double start = now();
        sleepx(1000);
        const double took = now() - start;
        struct itimerval off = {};
        setitimer(ITIMER_REAL, &off, nullptr);
        CHECK(alarms >= 3) << "the pause was not interrupted";
        CHECK(took >= 0.999) << "after " << alarms << " handled signals";
        return 0;
    })), 0);
}

TEST(Sleepx, AsksTheSystemForSecondsAndNanoseconds)
{
    kt::ScratchDir dir;
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    exe[n] = '\0';
    const std::string trace = dir / "trace";
    kt::Run r = kt::run({"strace", "-f", "-qq", "-o", trace, "-e", "trace=write,/nanosleep", exe},
                        {"KT_SLEEPX_PROBE=1"});
    if (kt::code(r.status) != 0 || !kt::exists(trace))
        GTEST_SKIP() << "strace cannot trace here: " << r.err;
    const std::string t = kt::read_file(trace);
    auto between = [&](const char *from, const char *to) {
        size_t a = t.find(from), b = t.find(to);
        if (a == std::string::npos || b == std::string::npos || b < a)
            return std::string("<markers missing>");
        return t.substr(a, b - a);
    };
    EXPECT_EQ(between("probe-zero", "probe-negative").find("nanosleep"), std::string::npos)
        << "sleepx(0) made a system call:\n" << t;
    // A negative time is handed over as it is, and the system refuses it.
    const std::string negative = between("probe-negative", "probe-1500");
    EXPECT_NE(negative.find("nanosleep"), std::string::npos) << t;
    EXPECT_NE(negative.find("EINVAL"), std::string::npos) << t;
    EXPECT_NE(between("probe-1500", "probe-end").find("{tv_sec=1, tv_nsec=500000000}"),
              std::string::npos)
        << t;
}

// --- setcpgrp --------------------------------------------------------------

namespace {

// The three standard descriptors of a child, moved aside and put back, so
// that its failure messages still reach the test's output.
class StdSwap {
public:
    StdSwap(int in, int out, int err)
    {
        for (int i = 0; i < 3; i++)
            saved_[i] = fcntl(i, F_DUPFD_CLOEXEC, 10);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
    }
    ~StdSwap()
    {
        for (int i = 0; i < 3; i++) {
            dup2(saved_[i], i);
            close(saved_[i]);
        }
    }

private:
    int saved_[3];
};

} // namespace

TEST(Setcpgrp, WithoutAnyTerminalIsEnotty)
{
    kt::ScratchDir dir;
    const std::string file = dir / "out";
    EXPECT_EQ(kt::code(kt::forked([&] {
        CHECK(setsid() >= 0);
        int p[2];
        CHECK_EQ(pipe(p), 0);
        int f = open(file.c_str(), O_WRONLY | O_CREAT, 0644);
        CHECK(f >= 0);
        const pid_t group = getpgrp();
        int err = 0, rc = 0;
        std::set<int> fds_before, fds_after;
        {
            StdSwap swap(p[0], f, p[1]);
            fds_before = kt::open_fds();
            errno = 0;
            rc = setcpgrp();
            err = errno;
            fds_after = kt::open_fds();
        }
        CHECK_EQ(rc, -1);
        CHECK_EQ(err, ENOTTY) << strerror(err);
        CHECK_EQ(getpgrp(), group);
        CHECK_EQ(fds_after, fds_before);
        return 0;
    })), 0);
}

namespace {

// A pseudo-terminal whose slave becomes the controlling terminal of the
// calling process, which must be a session leader without one.
using kt::Pty;

// In a child: setcpgrp with `in` as standard input and "/dev/null" on 1
// and 2 is refused with ENOTTY and leaves the process group as it was.
int enotty_with_input(int in)
{
    const pid_t group = getpgrp();
    int null = open("/dev/null", O_RDWR);
    CHECK(null >= 0);
    int err = 0, rc = 0;
    {
        StdSwap swap(in, null, null);
        errno = 0;
        rc = setcpgrp();
        err = errno;
    }
    close(null);
    CHECK_EQ(rc, -1);
    CHECK_EQ(err, ENOTTY) << strerror(err);
    CHECK_EQ(getpgrp(), group);
    return 0;
}

} // namespace

TEST(Setcpgrp, BackgroundGroupJoinsTheForegroundAndStopsBeingADaemon)
{
    EXPECT_EQ(kt::code(kt::forked([] {
        CHECK(setsid() >= 0);
        Pty pty;
        CHECK(pty.open_as_ctty()) << strerror(errno);
        const pid_t fg = tcgetpgrp(pty.slave);
        CHECK_EQ(fg, getpgrp());
        // The session leader cannot leave its group: a child of it goes
        // into a group of its own in the background.
        CHECK_EQ(kt::code(kt::forked([&] {
            CHECK_EQ(setpgid(0, 0), 0);
            CHECK(getpgrp() != fg);
            int null = open("/dev/null", O_RDWR);
            CHECK(null >= 0);
            StdSwap swap(null, null, null);
            close(null);
            CHECK_EQ(isdaemon(), 1);
            const std::set<int> fds = kt::open_fds();
            CHECK_EQ(setcpgrp(), 0) << strerror(errno);
            CHECK_EQ(kt::open_fds(), fds) << "the terminal was left open";
            CHECK_EQ(getpgrp(), fg);
            CHECK_EQ(isdaemon(), 0);
            return 0;
        })), 0);
        return 0;
    })), 0);
}

TEST(Setcpgrp, TerminalThatIsNotTheControllingOneIsEnotty)
{
    EXPECT_EQ(kt::code(kt::forked([] {
        CHECK(setsid() >= 0);
        Pty pty;
        CHECK(pty.open_as_ctty()) << strerror(errno);
        // A new session has no controlling terminal; the other session's
        // terminal on its standard input is a terminal all the same.
        CHECK_EQ(kt::code(kt::forked([&] {
            CHECK(setsid() >= 0);
            CHECK_EQ(enotty_with_input(pty.slave), 0);
            return 0;
        })), 0);
        return 0;
    })), 0);
}

TEST(Setcpgrp, TerminalWithoutForegroundGroupIsEnotty)
{
    // A new session has no controlling terminal, and no session has taken
    // the slave of a fresh pty: its master answers "group 0".
    EXPECT_EQ(kt::code(kt::forked([] {
        CHECK(setsid() >= 0);
        int master = posix_openpt(O_RDWR | O_NOCTTY);
        CHECK(master >= 0) << strerror(errno);
        CHECK_EQ(grantpt(master), 0);
        CHECK_EQ(unlockpt(master), 0);
        CHECK_EQ(tcgetpgrp(master), 0);
        // Not the session leader, so a new group of its own would be
        // allowed and would show.
        CHECK_EQ(kt::code(kt::forked([&] {
            CHECK_EQ(enotty_with_input(master), 0);
            return 0;
        })), 0);
        return 0;
    })), 0);
}
