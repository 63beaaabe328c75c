// The message control word, the five levels on the standard streams and the
// system log, the failure functions, and the null-device and background
// tests. The word is process-wide, so every test that changes it or writes a
// message runs in a forked child whose standard output and standard error
// are pipes.
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <syslog.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <wchar.h>

#include <atomic>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "failmalloc.h"
#include "msgtest.h"
#include "testutil.h"

namespace {

using kt::ends_with;
using kt::forward_log;
using kt::kSkip;
using kt::Outcome;
using kt::report;
using ktmsg::LevelCase;
using ktmsg::mark_cleanup;
using ktmsg::now_stamp;
using ktmsg::pattern;
using ktmsg::pid_field;
using ktmsg::prefix_len;

// Where the other threads' conversions go, so that none is left out.
volatile int converted_year;

const LevelCase kLevels[] = {
    {"emsg", MSG_EMSG, 2, LOG_ERR, emsg, vemsg},
    {"wmsg", MSG_WMSG, 2, LOG_WARNING, wmsg, vwmsg},
    {"note", MSG_NOTE, 1, LOG_NOTICE, note, vnote},
    {"info", MSG_INFO, 1, LOG_INFO, info, vinfo},
    {"dbug", MSG_DBUG, 2, LOG_DEBUG, dbug, vdbug},
};

class Messages : public kt::Clean {};

// ---------------------------------------------------------------------------
// The control word

struct CtlCase {
    int start; // the word before the request; 0 for the word at start
    int req;
    int ret;
    int after;
    int err; // 0 for success
};

constexpr int kInit = 0x21e;

const CtlCase kCtl[] = {
    {0, -1, kInit, kInit, 0},
    {0, MSG_SYSLOG, kInit, 0x41e, 0},
    {0, MSG_DBUG, kInit, 0x201, 0},
    // Level bits replace the set, they are not added.
    {0, MSG_INFO | MSG_NOTE, kInit, 0x206, 0},
    {0, MSG_QUIET, kInit, 0x11e, 0},
    // Prefix bits count only together with MSG_FORMAT.
    {0, MSG_TSTAMP, kInit, kInit, 0},
    {0, MSG_PID | MSG_EMSG, kInit, 0x210, 0},
    {0x25e, MSG_FORMAT | MSG_TSTAMP, 0x25e, 0x23e, 0},
    {0x27e, MSG_FORMAT, 0x27e, kInit, 0},
    {0x27e, 0x1000, 0x27e, 0x27e, 0},
    {0, 0x1000 | MSG_FORMAT | MSG_PID | MSG_SYSLOG, kInit, 0x45e, 0},
    {0x45e, MSG_STDIO, 0x45e, 0x25e, 0},
    // Rejected: the word stays.
    {0x27e, 0, -1, 0x27e, EINVAL},
    {0x27e, 0x0080, -1, 0x27e, EINVAL},
    {0x27e, 0x0800, -1, 0x27e, EINVAL},
    {0x27e, 0x4000, -1, 0x27e, EINVAL},
    {0x27e, 0x10000, -1, 0x27e, EINVAL},
    {0x27e, kInit | 0x0080, -1, 0x27e, EINVAL},
    {0x27e, -2, -1, 0x27e, EINVAL},
    {0x27e, -kInit, -1, 0x27e, EINVAL},
    {0x27e, INT_MIN, -1, 0x27e, EINVAL},
    {0x27e, MSG_QUIET | MSG_STDIO, -1, 0x27e, EINVAL},
    {0x27e, MSG_QUIET | MSG_SYSLOG, -1, 0x27e, EINVAL},
    {0x27e, MSG_STDIO | MSG_SYSLOG | MSG_EMSG, -1, 0x27e, EINVAL},
    {0x27e, MSG_QUIET | MSG_STDIO | MSG_SYSLOG, -1, 0x27e, EINVAL},
    {0x27e, 0x377f, -1, 0x27e, EINVAL},
};

TEST_F(Messages, ControlWordTable)
{
    for (const CtlCase &c : kCtl) {
        char what[64];
        snprintf(what, sizeof what, "start %#x request %#x", c.start, c.req);
        EXPECT_EQ(kt::code(kt::forked([&] {
            SCOPED_TRACE(what);
            if (c.start != 0)
                _msgctl(c.start | MSG_FORMAT);
            CHECK_EQ(_msgctl(-1), c.start != 0 ? c.start : kInit);
            errno = EDOM;
            CHECK_EQ(_msgctl(c.req), c.ret);
            CHECK_EQ(errno, c.err != 0 ? c.err : EDOM);
            CHECK_EQ(_msgctl(-1), c.after);
            return 0;
        })), 0) << what;
    }
}

struct FlushCase {
    const char *what;
    int before;                // request made before the text is buffered, or 0
    std::function<int()> call; // returns what the call returned
    int ret;
    const char *out;
};

// Text that printf left in the buffer comes out before anything written
// after the switch.
TEST_F(Messages, XstdmsgctlFlushesStandardOutputFirst)
{
    const FlushCase cases[] = {
        {"xstdmsgctl(MSG_QUIET)", 0, [] { return xstdmsgctl(MSG_QUIET); }, kInit, "buffered;raw;"},
        {"xstdmsgctl rejected", 0, [] { return xstdmsgctl(0); }, -1, "buffered;raw;"},
        {"_msgctl does not flush", 0, [] { return _msgctl(MSG_QUIET); }, kInit, "raw;buffered;"},
        {"xstdmsgctl(-1) only reads", 0, [] { return xstdmsgctl(-1); }, kInit, "raw;buffered;"},
        {"from the system log", MSG_SYSLOG, [] { return xstdmsgctl(MSG_STDIO); }, 0x41e,
         "raw;buffered;"},
    };
    for (const FlushCase &c : cases) {
        SCOPED_TRACE(c.what);
        Outcome o = kt::capture([&](int rep) {
            if (c.before != 0)
                _msgctl(c.before);
            printf("buffered;");
            int r = c.call();
            report(rep, std::to_string(r));
            ssize_t unused = write(1, "raw;", 4);
            (void)unused;
            return 0;
        });
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(o.notes, std::vector<std::string>{std::to_string(c.ret)});
    }
}

// A flush that fails (standard output a pipe nobody reads) does not show in
// errno; a refused request still sets EINVAL.
TEST_F(Messages, XstdmsgctlKeepsErrnoWhenAFlushFails)
{
    EXPECT_EQ(kt::code(kt::forked([] {
        signal(SIGPIPE, SIG_IGN);
        int saved_out = dup(1), saved_err = dup(2);
        int p[2];
        CHECK_EQ(pipe(p), 0);
        close(p[0]);
        dup2(p[1], 1);
        dup2(p[1], 2);
        setvbuf(stderr, nullptr, _IOFBF, BUFSIZ);
        printf("buffered");
        fprintf(stderr, "buffered");
        errno = EDOM;
        int ret = xstdmsgctl(MSG_FORMAT | MSG_PID);
        int err = errno;
        bool flushed = ferror(stdout) && ferror(stderr);
        printf("buffered");
        int refused = xstdmsgctl(MSG_STDIO | MSG_SYSLOG);
        int refused_err = errno;
        clearerr(stdout);
        dup2(saved_out, 1);
        dup2(saved_err, 2);
        CHECK_EQ(ret, kInit);
        CHECK_EQ(err, EDOM) << strerror(err);
        CHECK(flushed);
        CHECK_EQ(refused, -1);
        CHECK_EQ(refused_err, EINVAL);
        return 0;
    })), 0);
}

// ---------------------------------------------------------------------------
// Lines on the streams

TEST_F(Messages, AtStartEveryLevelButDebugReachesItsStream)
{
    Outcome o = kt::capture([](int) {
        ktmsg::say_all(kLevels);
        emsg("%s=%d", "a", 5);
        note("ends in a newline\n");
        return 0;
    });
    EXPECT_EQ(kt::code(o.status), 0);
    EXPECT_EQ(o.err, "emsg\nvemsg\nwmsg\nvwmsg\na=5\n");
    EXPECT_EQ(o.out, "note\nvnote\ninfo\nvinfo\nends in a newline\n\n");
}

TEST_F(Messages, EachLevelObeysItsOwnBit)
{
    for (const LevelCase &l : kLevels) {
        SCOPED_TRACE(l.name);
        Outcome o = kt::capture([&](int) {
            _msgctl(l.bit);
            ktmsg::say_all(kLevels);
            return 0;
        });
        std::string line = std::string(l.name) + "\nv" + l.name + "\n";
        EXPECT_EQ(o.out, l.fd == 1 ? line : "");
        EXPECT_EQ(o.err, l.fd == 2 ? line : "");
    }
}

TEST_F(Messages, QuietWritesNothing)
{
    Outcome o = kt::capture([](int) {
        _msgctl(MSG_QUIET | ktmsg::kAllLevels);
        ktmsg::say_all(kLevels);
        return 0;
    });
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");
}

TEST_F(Messages, LineLayoutWithEachPrefix)
{
    const int prefixes[] = {0, MSG_TSTAMP, MSG_PID, MSG_TSTAMP | MSG_PID};
    std::string before = now_stamp();
    Outcome o = kt::capture([&](int) {
        for (int p : prefixes) {
            _msgctl(MSG_FORMAT | p);
            emsg("e %d", p);
            note("n %d", p);
        }
        return 0;
    });
    std::string after = now_stamp();
    ASSERT_EQ(kt::code(o.status), 0);

    const std::regex stamp_re("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}");
    std::string expect_out, expect_err;
    size_t at_out = 0, at_err = 0;
    for (int p : prefixes) {
        SCOPED_TRACE("prefix bits " + std::to_string(p));
        for (int fd : {2, 1}) {
            const std::string &got = fd == 2 ? o.err : o.out;
            size_t &at = fd == 2 ? at_err : at_out;
            size_t nl = got.find('\n', at);
            ASSERT_NE(nl, std::string::npos);
            std::string line = got.substr(at, nl - at);
            at = nl + 1;
            if (p & MSG_TSTAMP) {
                ASSERT_GE(line.size(), 20u) << line;
                std::string stamp = line.substr(0, 19);
                EXPECT_TRUE(std::regex_match(stamp, stamp_re)) << line;
                EXPECT_LE(before, stamp);
                EXPECT_GE(after, stamp);
                EXPECT_EQ(line[19], ' ') << line;
                // A pid of fewer than five digits is padded, so a four-digit
                // one stands two blanks behind the stamp.
                if ((p & MSG_PID) && o.pid < 10000) {
                    EXPECT_EQ(line.substr(19, 2), "  ") << line;
                }
                line.erase(0, 20);
            }
            std::string rest = (p & MSG_PID) ? pid_field(o.pid) : "";
            rest += (fd == 2 ? "e " : "n ") + std::to_string(p);
            EXPECT_EQ(line, rest);
        }
    }
    EXPECT_EQ(at_err, o.err.size());
    EXPECT_EQ(at_out, o.out.size());
}

TEST_F(Messages, TstampIsTheLocalTime)
{
    char buf[64];
    memset(buf, 'x', sizeof buf);
    std::string before = now_stamp();
    EXPECT_EQ(tstamp(buf), buf);
    EXPECT_EQ(strlen(buf), 19u);
    EXPECT_LE(before, std::string(buf));
    EXPECT_LE(std::string(buf), now_stamp());
}

// A caller may report errno after a message, and "%m" prints the errno that
// the caller had, even when the time-stamp conversion fails to find its
// zone file.
TEST_F(Messages, LeavesErrnoAsItFoundIt)
{
    Outcome o = kt::capture([](int rep) {
        setenv("TZ", ":/nonexistent/zone", 1);
        _msgctl(MSG_FORMAT | MSG_TSTAMP | MSG_PID);
        for (const LevelCase &l : kLevels) {
            errno = EACCES;
            l.fn("%s %m", l.name);
            report(rep, std::to_string(errno));
        }
        errno = EACCES;
        isdaemon();
        report(rep, std::to_string(errno));
        return 0;
    });
    EXPECT_EQ(o.notes, std::vector<std::string>(6, std::to_string(EACCES)));
    std::string tail = std::string(" ") + strerror(EACCES) + "\n";
    EXPECT_TRUE(ends_with(o.err.substr(0, o.err.find('\n') + 1), "emsg" + tail)) << o.err;
    EXPECT_TRUE(ends_with(o.err, "wmsg" + tail)) << o.err;
    EXPECT_TRUE(ends_with(o.out, "info" + tail)) << o.out;
}

// ---------------------------------------------------------------------------
// Whole lines

// On an unbuffered stream a line, prefixes and newline included, is one
// write, up to the longest line a packet can show.
TEST_F(Messages, EachLineIsOneWriteOnAnUnbufferedStream)
{
    const int prefixes[] = {0, MSG_TSTAMP, MSG_PID, MSG_TSTAMP | MSG_PID};
    auto lengths = [](int p, pid_t pid) {
        return std::vector<size_t>{0, 1, 100, 2000, 4095 - prefix_len(p, pid)};
    };
    Outcome o = kt::capture([&](int) {
        for (int p : prefixes) {
            _msgctl(MSG_FORMAT | p | ktmsg::kAllLevels);
            for (size_t len : lengths(p, getpid())) {
                emsg("%s", pattern(len).c_str());
                dbug("%s", pattern(len, 'A').c_str());
            }
        }
        setvbuf(stdout, nullptr, _IONBF, 0);
        _msgctl(MSG_FORMAT | MSG_PID);
        note("%s %d", "unbuffered", 1);
        return 0;
    }, kt::kPacketPipes);
    ASSERT_EQ(kt::code(o.status), 0);
    size_t at = 0;
    for (int p : prefixes) {
        for (size_t len : lengths(p, o.pid)) {
            for (char first : {'a', 'A'}) {
                SCOPED_TRACE("prefix bits " + std::to_string(p) + ", " + std::to_string(len) +
                             " characters");
                ASSERT_LT(at, o.err_packets.size());
                const std::string &line = o.err_packets[at++];
                size_t prefix = prefix_len(p, o.pid);
                ASSERT_EQ(line.size(), prefix + len + 1);
                EXPECT_EQ(line.substr(prefix), pattern(len, first) + "\n");
                if (p & MSG_PID) {
                    EXPECT_EQ(line.substr(prefix - pid_field(o.pid).size(), pid_field(o.pid).size()),
                              pid_field(o.pid));
                }
            }
        }
    }
    EXPECT_EQ(at, o.err_packets.size());
    EXPECT_EQ(o.out_packets, kt::Packets{pid_field(o.pid) + "unbuffered 1\n"});
}

// Lines of one byte short of the line buffer, of its size and one over it,
// with and without prefixes, on an unbuffered and a buffered stream: every
// byte arrives, the newline last.
TEST_F(Messages, LinesAroundTheBufferSizeArriveWhole)
{
    const int prefixes[] = {0, MSG_TSTAMP | MSG_PID};
    const size_t sizes[] = {4095, 4096, 4097};
    Outcome o = kt::capture([&](int) {
        for (int p : prefixes) {
            _msgctl(MSG_FORMAT | p);
            for (size_t size : sizes) {
                std::string text = pattern(size - 1 - prefix_len(p, getpid()));
                emsg("%s", text.c_str());
                info("%s", text.c_str());
            }
        }
        return 0;
    });
    ASSERT_EQ(kt::code(o.status), 0);
    for (const std::string *stream : {&o.err, &o.out}) {
        size_t at = 0;
        for (int p : prefixes) {
            for (size_t size : sizes) {
                SCOPED_TRACE("prefix bits " + std::to_string(p) + ", a line of " +
                             std::to_string(size) + " bytes on " + (stream == &o.err ? "stderr" : "stdout"));
                size_t end = stream->find('\n', at);
                ASSERT_NE(end, std::string::npos);
                size_t prefix = prefix_len(p, o.pid);
                EXPECT_EQ(end + 1 - at, size);
                EXPECT_EQ(stream->substr(at + prefix, end - at - prefix), pattern(size - 1 - prefix));
                at = end + 1;
            }
        }
        EXPECT_EQ(at, stream->size());
    }
}

// A stamp follows the zone TZ names at the moment it is made: five hours
// east of UTC is five hours later on the clock.
TEST_F(Messages, StampsFollowAChangeOfTZ)
{
    std::string got = kt::child_text([] {
        auto hour = [] {
            char buf[64];
            return std::stoi(std::string(tstamp(buf)).substr(11, 2));
        };
        for (int tries = 0; tries < 3; tries++) {
            setenv("TZ", "UTC0", 1);
            int utc = hour();
            setenv("TZ", "XYZ-5", 1);
            int east = hour();
            setenv("TZ", "UTC0", 1);
            if (hour() == utc) // not across the turn of an hour
                return std::to_string((east - utc + 24) % 24);
        }
        return std::string("the hour kept turning");
    });
    EXPECT_EQ(got, "5");
}

// A stamp is converted in the call's own storage: while other threads keep
// converting a time in 1971 with localtime, whose result is one buffer for
// the whole process, no stamp shows their year.
TEST_F(Messages, StampsNeverCarryAnotherThreadsTime)
{
    int status = kt::forked([] {
        alarm(30);
        std::atomic<bool> stop{false};
        std::vector<std::thread> others;
        for (int i = 0; i < 3; i++)
            others.emplace_back([&] {
                time_t then = 365 * 86400 + 12345;
                while (!stop.load(std::memory_order_relaxed))
                    converted_year = localtime(&then)->tm_year;
            });
        int foreign = 0;
        char buf[64];
        struct timespec a, b;
        clock_gettime(CLOCK_MONOTONIC, &a);
        do {
            for (int i = 0; i < 1000; i++)
                foreign += strncmp(tstamp(buf), "1971", 4) == 0;
            clock_gettime(CLOCK_MONOTONIC, &b);
        } while ((b.tv_sec - a.tv_sec) * 1000 + (b.tv_nsec - a.tv_nsec) / 1000000 < 1000);
        stop = true;
        for (std::thread &t : others)
            t.join();
        if (foreign != 0)
            fprintf(stderr, "%d of the stamps carried 1971\n", foreign);
        return foreign == 0 ? 0 : 1;
    });
    EXPECT_EQ(kt::code(status), 0);
}

// The line as the stream got it when it was handed over piece by piece: the
// pid with "%5lu ", the message with vfprintf, the newline with fputc.
void stdio_line(const char *fmt, ...)
{
    int err = errno;
    fprintf(stderr, "%5lu ", static_cast<unsigned long>(getpid()));
    va_list ap;
    va_start(ap, fmt);
    errno = err;
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fputc('\n', stderr);
}

using Say = void (*)(const char *, ...);

struct BytesCase {
    const char *what;
    void (*say)(Say f);
    bool no_malloc; // every allocation fails while the message is written
};

const BytesCase kBytes[] = {
    {"values", [](Say f) { f("%s=%d", "a", 5); }},
    {"empty", [](Say f) { f(""); }},
    {"%m", [](Say f) { errno = ENOENT; f("open: %m"); }},
    {"a zero byte inside", [](Say f) { f("a%cb", 0); }},
    {"%n counts the message alone",
     [](Say f) {
         int n = -1;
         f("abc%n def", &n);
         fprintf(stderr, "n=%d;", n);
     }},
    {"longer than any stack buffer", [](Say f) { f("%s|%9000d|", "wide", 7); }},
    {"long, with nothing to allocate",
     [](Say f) {
         static char text[9001];
         memset(text, 'q', 9000);
         f("%s", text);
     },
     true},
    // A wide character the locale cannot encode stops the formatting midway:
    // what came before it is written, then the newline.
    {"a formatting error",
     [](Say f) {
         static const wchar_t wide[] = {L'a', 0x100, L'b', 0};
         f("x%lsy", wide);
     }},
};

// Whatever the way into the stream, the bytes that reach it are those the
// stream got when each piece of the line was printed on its own.
TEST_F(Messages, LinesAreTheBytesOfTheLinePrintedPieceByPiece)
{
    for (const BytesCase &c : kBytes) {
        SCOPED_TRACE(c.what);
        if (c.no_malloc && !kt::failmalloc::available)
            continue;
        Outcome o = kt::capture([&](int rep) {
            _msgctl(MSG_FORMAT | MSG_PID);
            if (c.no_malloc)
                kt::failmalloc::fail_all();
            c.say(emsg);
            kt::failmalloc::off();
            report(rep, c.no_malloc ? std::to_string(kt::failmalloc::calls()) : "1");
            ssize_t unused = write(2, "|stdio|", 7);
            (void)unused;
            c.say(stdio_line);
            return 0;
        });
        ASSERT_EQ(kt::code(o.status), 0);
        size_t cut = o.err.find("|stdio|");
        ASSERT_NE(cut, std::string::npos) << o.err;
        EXPECT_EQ(o.err.substr(0, cut), o.err.substr(cut + 7));
        EXPECT_EQ(o.err.rfind(pid_field(o.pid), 0), 0u) << o.err;
        // A case without memory shows something only if emsg asked for some.
        ASSERT_EQ(o.notes.size(), 1u);
        EXPECT_NE(o.notes[0], "0");
    }
}

// Writers that share one file, each opened for appending, or one pipe as
// their standard error: every line arrives whole and in its writer's order.
TEST_F(Messages, ConcurrentWritersNeverTearALine)
{
    constexpr int kWriters = 6;
    constexpr int kLines = 3000;
    // Every so many lines one longer than any fixed buffer; only the file
    // gets them, a pipe keeps only writes of up to 4096 bytes whole.
    constexpr int kLongEvery = 250;
    auto text = [](int w, int i, bool longs) {
        size_t len = (longs && i % kLongEvery == 0) ? 9000 : static_cast<size_t>(i * 7 % 300);
        return "w" + std::to_string(w) + " " + std::to_string(i) + " " +
               pattern(len, static_cast<char>('a' + w));
    };
    kt::ScratchDir dir;
    for (bool to_file : {true, false}) {
        SCOPED_TRACE(to_file ? "a file opened for appending" : "a pipe");
        std::string path = dir / (to_file ? "log" : "unused");
        int p[2] = {-1, -1}, go[2];
        ASSERT_EQ(pipe(go), 0);
        if (!to_file)
            ASSERT_EQ(pipe(p), 0);
        std::vector<pid_t> writers;
        for (int w = 0; w < kWriters; w++) {
            pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                close(go[1]);
                int fd = to_file ? open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600) : p[1];
                if (fd < 0 || dup2(fd, 2) != 2)
                    _exit(2);
                if (p[0] >= 0)
                    close(p[0]);
                char c;
                if (read(go[0], &c, 1) != 0)
                    _exit(3);
                _msgctl(MSG_FORMAT | MSG_PID);
                for (int i = 0; i < kLines; i++)
                    emsg("%s", text(w, i, to_file).c_str());
                _exit(0);
            }
            writers.push_back(pid);
        }
        close(go[0]);
        close(go[1]);
        std::string got;
        if (!to_file) {
            close(p[1]);
            got = kt::read_all(p[0]);
            close(p[0]);
        }
        for (pid_t pid : writers) {
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            EXPECT_EQ(kt::code(status), 0);
        }
        if (to_file)
            got = kt::read_file(path);

        std::map<std::string, int> writer_of;
        for (int w = 0; w < kWriters; w++)
            writer_of[pid_field(writers[static_cast<size_t>(w)])] = w;
        std::vector<int> next(kWriters, 0), whole(kWriters, 0);
        size_t at = 0, torn = 0, lines = 0;
        std::string first_torn;
        const std::regex head_re("^( *[0-9]+ )w([0-9]+) ([0-9]+) ");
        while (at < got.size()) {
            size_t nl = got.find('\n', at);
            std::string line = got.substr(at, nl == std::string::npos ? nl : nl - at);
            at = nl == std::string::npos ? got.size() : nl + 1;
            lines++;
            std::smatch m;
            if (std::regex_search(line, m, head_re)) {
                auto who = writer_of.find(m[1]);
                int w = std::stoi(m[2]), i = std::stoi(m[3]);
                // A writer's lines come in its own order, one after the other.
                if (who != writer_of.end() && who->second == w && i >= next[static_cast<size_t>(w)] &&
                    line.substr(m[1].length()) == text(w, i, to_file)) {
                    next[static_cast<size_t>(w)] = i + 1;
                    whole[static_cast<size_t>(w)]++;
                    continue;
                }
            }
            if (torn++ == 0)
                first_torn = line.substr(0, 120);
        }
        EXPECT_EQ(torn, 0u) << "first: " << first_torn;
        EXPECT_EQ(lines, static_cast<size_t>(kWriters * kLines));
        EXPECT_EQ(whole, std::vector<int>(kWriters, kLines));
    }
}

// Seen from outside: a line to a file or pipe costs one write and at most
// the question whether its stream is a terminal; the background test that
// only matters for a terminal is never made. Even a line longer than any
// fixed buffer goes out in one write.
TEST_F(Messages, StraceSeesOneWritePerLineAndNoBackgroundTest)
{
    const char *strace = ktmsg::kStrace;
    if (std::string why = ktmsg::why_no_strace(); !why.empty())
        GTEST_SKIP() << why;
    kt::ScratchDir dir;
    std::string probe = std::string(KAVREL_HELPERS_DIR) + "/safemsg_probe.d/safemsg_probe";
    struct Count {
        std::map<std::string, int> calls;
        std::vector<std::string> writes;
        int total = 0;
        std::string last; // the long line as it arrived
    };
    auto traced = [&](int lines) {
        Count c;
        std::string trace = dir / ("trace" + std::to_string(lines));
        kt::Run r = kt::run({strace, "-qq", "-s", "16", "-o", trace, probe, "stdio",
                             std::to_string(lines)});
        EXPECT_EQ(kt::code(r.status), 0) << r.err;
        std::string expect;
        for (int i = 0; i < lines; i++)
            expect += "probe " + std::to_string(i) + "\n";
        EXPECT_EQ(r.err.substr(0, expect.size()), expect);
        c.last = r.err.substr(std::min(expect.size(), r.err.size()));
        EXPECT_TRUE(std::regex_search(c.last, std::regex("^[-0-9]{10} [:0-9]{8} +[0-9]+ y")))
            << c.last.substr(0, 40);
        EXPECT_TRUE(ends_with(c.last, " " + std::string(9000, 'y') + "\n"));
        std::ifstream in(trace);
        const std::regex call_re(R"(^([a-z0-9_]+)\()");
        for (std::string l; std::getline(in, l);) {
            std::smatch m;
            if (!std::regex_search(l, m, call_re))
                continue;
            c.calls[m[1]]++;
            c.total++;
            if (m[1] == "write")
                c.writes.push_back(l);
        }
        return c;
    };
    Count few = traced(10), more = traced(30);
    ASSERT_EQ(more.writes.size(), 31u) << ::testing::PrintToString(more.writes);
    std::string size = std::to_string(more.last.size());
    EXPECT_TRUE(std::regex_search(more.writes.back(), std::regex(", " + size + "\\) += " + size + "$")))
        << more.writes.back();
    EXPECT_EQ(more.calls["write"] - few.calls["write"], 20);
    EXPECT_LE(more.total - few.total, 2 * 20) << ::testing::PrintToString(more.calls);
}

// ---------------------------------------------------------------------------
// The system log

TEST_F(Messages, SystemLogGetsTheBareMessageAtTheLevelsPriority)
{
    kt::ScratchDir dir;
    Outcome o = kt::capture([&](int rep) { return ktmsg::log_each_level(kLevels, dir.path(), rep); });
    if (kt::code(o.status) == kSkip)
        GTEST_SKIP() << (o.notes.empty() ? "" : o.notes[0]);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");
    ktmsg::expect_each_level_logged(kLevels, o);
}

// A process in a background group of its terminal sends a line that would
// reach the terminal to the system log, and still writes a line whose stream
// leads elsewhere.
TEST_F(Messages, BackgroundLinesForTheTerminalGoToTheLog)
{
    kt::ScratchDir dir;
    Outcome o = kt::capture([&](int rep) {
        kt::Pty pty;
        int log = -1;
        if (int rc = ktmsg::terminal_and_log(dir.path(), rep, pty, log))
            return rc;
        const int tty = pty.slave;
        openlog("kvtest", LOG_PID, LOG_LPR);
        fflush(nullptr);
        ktmsg::in_background(log, pty, rep, [&] {
            dup2(tty, 2);
            report(rep, "daemon:" + std::to_string(isdaemon()));
            emsg("to the log");
            note("to the pipe");
            fflush(stdout);
        });
        return 0;
    });
    if (kt::code(o.status) == kSkip)
        GTEST_SKIP() << (o.notes.empty() ? "" : o.notes[0]);
    ASSERT_EQ(kt::code(o.status), 0);
    ASSERT_EQ(o.notes.size(), 3u) << ::testing::PrintToString(o.notes);
    EXPECT_EQ(o.notes[0], "daemon:1");
    ktmsg::expect_logged_from(o.notes[2], o.notes[1], "to the log");
    EXPECT_EQ(o.out, "to the pipe\n");
    EXPECT_EQ(o.err, "");
}

// ---------------------------------------------------------------------------
// Failure functions

struct FailCase {
    const char *what;
    int word; // request made first, or 0
    void (*call)();
    int status;
    const char *err;
};

const FailCase kFails[] = {
    {"fail", 0, [] { fail("improper invocation."); }, 1, "improper invocation.\n"},
    {"fail quiet", MSG_QUIET, [] { fail("improper invocation."); }, 1, ""},
    {"failx", 0, [] { failx(7, "%s %d", "x", 3); }, 7, "x 3\n"},
    {"failx without MSG_EMSG", MSG_WMSG, [] { failx(7, "x"); }, 7, ""},
    {"vfail", 0, [] { ktmsg::call_v(vfail, "v %d", 2); }, 1, "v 2\n"},
    {"vfailx", 0, [] { ktmsg::call_vx(vfailx, 9, "v %d", 3); }, 9, "v 3\n"},
};

// The failure functions end through exit: the cleanup stack runs and stdio
// is flushed.
TEST_F(Messages, FailureFunctionsWriteAndExit)
{
    for (const FailCase &c : kFails) {
        SCOPED_TRACE(c.what);
        Outcome o = kt::capture([&](int) {
            if (c.word != 0)
                _msgctl(c.word);
            printf("pending;");
            _addcleanup(mark_cleanup, 1);
            c.call();
            return 100;
        });
        EXPECT_EQ(kt::code(o.status), c.status);
        EXPECT_EQ(o.err, c.err);
        EXPECT_EQ(o.out, "cleanup;pending;");
    }
}

// ---------------------------------------------------------------------------
// The null device and the background test

TEST_F(Messages, IsnulldevTellsTheNullDevice)
{
    struct Case {
        const char *what;
        int fd;
        int expect;
    };
    kt::ScratchDir dir;
    kt::write_file(dir / "f", "x");
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    kt::Pty pty;
    ASSERT_TRUE(pty.open()) << strerror(errno);
    const Case cases[] = {
        {"/dev/null read-only", open("/dev/null", O_RDONLY), 1},
        {"/dev/null write-only", open("/dev/null", O_WRONLY), 1},
        {"/dev/zero", open("/dev/zero", O_RDONLY), 0},
        {"/dev/full", open("/dev/full", O_RDONLY), 0},
        {"a terminal", pty.slave, 0},
        {"a regular file", open((dir / "f").c_str(), O_RDONLY), 0},
        {"a directory", open(dir.path().c_str(), O_RDONLY), 0},
        {"a pipe", pipefd[0], 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_GE(c.fd, 0);
        errno = EDOM;
        EXPECT_EQ(isnulldev(c.fd), c.expect);
        EXPECT_EQ(errno, EDOM);
    }
    for (const Case &c : cases)
        close(c.fd);
    close(pipefd[1]);
    close(pty.master);
    EXPECT_FAILS(isnulldev(pipefd[1]), EBADF);
    EXPECT_FAILS(isnulldev(-1), EBADF);
}

enum Slot { kNullDev, kClosed, kFile, kPipe, kOtherTty };

struct DaemonCase {
    const char *what;
    Slot fds[3];
    int expect;
};

// Without a controlling terminal the process is a daemon only while none of
// its standard descriptors leads anywhere but the null device.
const DaemonCase kDaemon[] = {
    {"all on /dev/null", {kNullDev, kNullDev, kNullDev}, 1},
    {"all closed", {kClosed, kClosed, kClosed}, 1},
    {"stdin closed, others null", {kClosed, kNullDev, kNullDev}, 1},
    {"stdout on a file", {kNullDev, kFile, kNullDev}, 0},
    {"stdin a pipe", {kPipe, kNullDev, kNullDev}, 0},
    {"stderr on a file, stdout closed", {kNullDev, kClosed, kFile}, 0},
    {"stderr a terminal that is not ours", {kNullDev, kNullDev, kOtherTty}, 0},
};

TEST_F(Messages, IsdaemonWithoutControllingTerminal)
{
    kt::ScratchDir dir;
    for (const DaemonCase &c : kDaemon) {
        SCOPED_TRACE(c.what);
        int st = kt::forked([&] {
            if (setsid() < 0)
                return 20;
            int src[3];
            for (int i = 0; i < 3; i++) {
                switch (c.fds[i]) {
                case kNullDev: src[i] = open("/dev/null", O_RDWR); break;
                case kFile: src[i] = open((dir / "f").c_str(), O_RDWR | O_CREAT, 0600); break;
                case kPipe: {
                    int p[2];
                    src[i] = pipe(p) == 0 ? p[0] : -1;
                    break;
                }
                case kOtherTty: {
                    kt::Pty other;
                    src[i] = other.open() ? other.slave : -1;
                    break;
                }
                default: src[i] = -2; break;
                }
                if (src[i] == -1)
                    return 21;
            }
            for (int i = 0; i < 3; i++) {
                if (src[i] == -2)
                    close(i);
                else
                    dup2(src[i], i);
            }
            errno = EDOM;
            int r = isdaemon();
            return errno == EDOM ? r : 30;
        });
        EXPECT_EQ(kt::code(st), c.expect);
    }
}

// With a controlling terminal its foreground group decides, whatever the
// standard descriptors are.
TEST_F(Messages, IsdaemonAsksTheControllingTerminal)
{
    int st = kt::forked([] {
        kt::Pty pty;
        if (!pty.open())
            return 20;
        const int tty = pty.slave;
        if (setsid() < 0 || ioctl(tty, TIOCSCTTY, 0) != 0)
            return 21;
        int null = open("/dev/null", O_RDWR);
        for (int i = 0; i < 3; i++)
            dup2(null, i);
        int fg = isdaemon();
        auto child = [&](bool take_foreground) {
            pid_t pid = fork();
            if (pid == 0) {
                setpgid(0, 0);
                if (take_foreground) {
                    signal(SIGTTOU, SIG_IGN);
                    tcsetpgrp(tty, getpgrp());
                }
                _exit(isdaemon());
            }
            int status = 0;
            waitpid(pid, &status, 0);
            return kt::code(status);
        };
        int bg = child(false);
        int fg2 = child(true);
        // 0 in the foreground, 1 in a background group, 0 once that
        // group is made the foreground one.
        return fg * 100 + bg * 10 + fg2;
    });
    EXPECT_EQ(kt::code(st), 10);
}

} // namespace
