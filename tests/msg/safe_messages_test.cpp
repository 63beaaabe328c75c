// The signal-safe messages: one write per line, the 4096-byte cut, the
// levels and their descriptors, the system log, and the failure functions
// that end through _exitx. Each test runs in a forked child whose
// descriptors 1 and 2 are packet pipes (O_DIRECT): every write arrives as a
// packet of its own and one read returns exactly one write, so a line split
// over two writes shows as two packets.
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <syslog.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "failmalloc.h"
#include "msgtest.h"
#include "testutil.h"

namespace {

using kt::ends_with;
using kt::forward_log;
using kt::kSkip;
using kt::Outcome;
using kt::Packets;
using kt::report;
using ktmsg::LevelCase;
using ktmsg::mark_cleanup;
using ktmsg::now_stamp;
using ktmsg::pattern;
using ktmsg::pid_field;
using ktmsg::prefix_len;

// Descriptors 1 and 2 are packet pipes, and the child ends with
// _exit(body(report pipe)) without flushing stdio, so whatever printf left
// in stdout's buffer is lost unless something else writes it.
Outcome capture(const std::function<int(int)> &body)
{
    return kt::capture(body, kt::kPacketPipes | kt::kNoFlush);
}

const LevelCase kLevels[] = {
    {"_emsg", MSG_EMSG, 2, LOG_ERR, _emsg, _vemsg},
    {"_wmsg", MSG_WMSG, 2, LOG_WARNING, _wmsg, _vwmsg},
    {"_note", MSG_NOTE, 1, LOG_NOTICE, _note, _vnote},
    {"_info", MSG_INFO, 1, LOG_INFO, _info, _vinfo},
    {"_dbug", MSG_DBUG, 2, LOG_DEBUG, _dbug, _vdbug},
};

class SafeMessages : public kt::Clean {};

TEST_F(SafeMessages, AtStartEveryLevelButDebugReachesItsDescriptor)
{
    Outcome o = capture([](int) {
        ktmsg::say_all(kLevels);
        return 0;
    });
    EXPECT_EQ(o.err_packets, (Packets{"_emsg\n", "v_emsg\n", "_wmsg\n", "v_wmsg\n"}));
    EXPECT_EQ(o.out_packets, (Packets{"_note\n", "v_note\n", "_info\n", "v_info\n"}));
}

TEST_F(SafeMessages, EachLevelObeysItsOwnBit)
{
    for (const LevelCase &l : kLevels) {
        SCOPED_TRACE(l.name);
        Outcome o = capture([&](int) {
            _msgctl(l.bit);
            ktmsg::say_all(kLevels);
            _msgctl(MSG_QUIET | ktmsg::kAllLevels);
            ktmsg::say_all(kLevels);
            return 0;
        });
        Packets lines = {std::string(l.name) + "\n", "v" + std::string(l.name) + "\n"};
        EXPECT_EQ(o.out_packets, l.fd == 1 ? lines : Packets{});
        EXPECT_EQ(o.err_packets, l.fd == 2 ? lines : Packets{});
    }
}

// The whole line, prefixes and newline included, is one write.
TEST_F(SafeMessages, OneWritePerLineWithBothPrefixes)
{
    std::string before = now_stamp();
    Outcome o = capture([](int) {
        _msgctl(MSG_FORMAT | MSG_TSTAMP | MSG_PID);
        _emsg("one %s", "line");
        _info("%d", 42);
        return 0;
    });
    std::string after = now_stamp();
    ASSERT_EQ(o.err_packets.size(), 1u);
    ASSERT_EQ(o.out_packets.size(), 1u);
    const std::regex stamp_re("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}");
    for (const auto &[line, msg] : {std::pair{o.err_packets[0], "one line\n"}, std::pair{o.out_packets[0], "42\n"}}) {
        SCOPED_TRACE(line);
        ASSERT_GT(line.size(), 20u);
        std::string stamp = line.substr(0, 19);
        EXPECT_TRUE(std::regex_match(stamp, stamp_re));
        EXPECT_LE(before, stamp);
        EXPECT_GE(after, stamp);
        EXPECT_EQ(line.substr(19), " " + pid_field(o.pid) + msg);
    }
}

// A line holds at most 4096 bytes; a longer message loses its tail and the
// newline stays the last byte.
TEST_F(SafeMessages, LongMessagesAreCutToOneFullLine)
{
    struct Cut {
        int prefixes;
        size_t len;
    };
    const Cut cuts[] = {
        {0, 5000}, {0, 4095}, {0, 4096}, {0, 0}, {0, 1},
        {MSG_TSTAMP | MSG_PID, 5000}, {MSG_TSTAMP | MSG_PID, 0},
        {MSG_TSTAMP, 5000}, {MSG_PID, 5000},
    };
    Outcome o = capture([&](int) {
        for (const Cut &c : cuts) {
            _msgctl(MSG_FORMAT | c.prefixes);
            _emsg("%s", pattern(c.len).c_str());
        }
        return 0;
    });
    ASSERT_EQ(o.err_packets.size(), std::size(cuts));
    for (size_t i = 0; i < std::size(cuts); i++) {
        const Cut &c = cuts[i];
        SCOPED_TRACE("prefix bits " + std::to_string(c.prefixes) + ", " +
                     std::to_string(c.len) + " characters");
        size_t prefix = prefix_len(c.prefixes, o.pid);
        // With a pid of up to five digits (four, say) both prefixes take 26
        // bytes and leave 4069 characters of the message.
        if (c.prefixes == (MSG_TSTAMP | MSG_PID) && o.pid < 100000) {
            EXPECT_EQ(prefix, 26u);
        }
        size_t kept = std::min(c.len, 4095 - prefix);
        const std::string &line = o.err_packets[i];
        ASSERT_EQ(line.size(), prefix + kept + 1);
        EXPECT_EQ(line.substr(prefix), pattern(kept) + "\n");
    }
    EXPECT_EQ(o.err_packets[0].size(), 4096u);
    EXPECT_EQ(o.err_packets[3], "\n");
}

// "%m" and a caller's later look at errno see the caller's errno, even when
// the time stamp's zone lookup fails.
TEST_F(SafeMessages, LeavesErrnoAsItFoundIt)
{
    Outcome o = capture([](int rep) {
        setenv("TZ", ":/nonexistent/zone", 1);
        _msgctl(MSG_FORMAT | MSG_TSTAMP | MSG_PID);
        for (const LevelCase &l : kLevels) {
            errno = EACCES;
            l.fn("%s %m", l.name);
            report(rep, std::to_string(errno));
        }
        return 0;
    });
    EXPECT_EQ(o.notes, std::vector<std::string>(5, std::to_string(EACCES)));
    std::string tail = std::string(" ") + strerror(EACCES) + "\n";
    ASSERT_EQ(o.err_packets.size(), 2u);
    EXPECT_TRUE(ends_with(o.err_packets[0], "_emsg" + tail)) << o.err_packets[0];
    EXPECT_TRUE(ends_with(o.err_packets[1], "_wmsg" + tail)) << o.err_packets[1];
}

// Seen from outside: a tracer counts exactly one write for each line.
TEST_F(SafeMessages, StraceSeesOneWritePerLine)
{
    const char *strace = ktmsg::kStrace;
    if (std::string why = ktmsg::why_no_strace(); !why.empty())
        GTEST_SKIP() << why;
    kt::ScratchDir dir;
    std::string trace = dir / "trace";
    std::string probe = std::string(KAVREL_HELPERS_DIR) + "/safemsg_probe.d/safemsg_probe";
    kt::Run r = kt::run({strace, "-f", "-qq", "-e", "trace=write", "-s", "8192", "-o", trace, probe});
    ASSERT_EQ(kt::code(r.status), 0) << r.err;
    EXPECT_TRUE(ends_with(r.err, " probe line\n")) << r.err;
    EXPECT_EQ(r.out.size(), 4096u);

    std::ifstream in(trace);
    const std::regex call_re(R"re(write\((\d+), "(.*)", (\d+)\) += (\d+))re");
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);)
        if (l.find("write(") != std::string::npos)
            lines.push_back(l);
    ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(lines[0], m, call_re)) << lines[0];
    EXPECT_EQ(m[1], "2");
    EXPECT_TRUE(ends_with(m[2], " probe line\\n")) << lines[0];
    EXPECT_EQ(std::stoul(m[3]), r.err.size());
    ASSERT_TRUE(std::regex_search(lines[1], m, call_re)) << lines[1];
    EXPECT_EQ(m[1], "1");
    EXPECT_EQ(m[3], "4096");
    EXPECT_EQ(m[4], "4096");
}

// ---------------------------------------------------------------------------
// The system log

TEST_F(SafeMessages, SystemLogGetsTheBareMessage)
{
    kt::ScratchDir dir;
    Outcome o = capture([&](int rep) { return ktmsg::log_each_level(kLevels, dir.path(), rep); });
    if (kt::code(o.status) == kSkip)
        GTEST_SKIP() << (o.notes.empty() ? "" : o.notes[0]);
    EXPECT_EQ(o.out_packets, Packets{});
    EXPECT_EQ(o.err_packets, Packets{});
    ktmsg::expect_each_level_logged(kLevels, o);
}

// The C library's vsyslog takes memory from the heap for a record longer
// than its stack buffer, which a handler that interrupted malloc must not
// make it do: a message for the log is cut to 767 bytes, so that the record
// fits with a tag of up to 224 bytes, and vsyslog allocates nothing.
TEST_F(SafeMessages, SystemLogLinesAreCutSoVsyslogNeverAllocates)
{
    struct LogCut {
        size_t tag; // bytes of the ident; 0 for "kvtest"
        size_t len;
    };
    const LogCut cuts[] = {{0, 4000}, {0, 768}, {0, 767}, {0, 10}, {224, 4000}};
    auto tag_of = [](const LogCut &c) { return c.tag == 0 ? std::string("kvtest") : std::string(c.tag, 't'); };
    kt::ScratchDir dir;
    Outcome o = capture([&](int rep) {
        int log = ktmsg::devlog_or_skip(dir.path(), rep);
        if (log < 0)
            return kSkip;
        _msgctl(MSG_SYSLOG);
        std::string calls;
        for (const LogCut &c : cuts) {
            std::string tag = tag_of(c), text = pattern(c.len);
            openlog(tag.c_str(), LOG_PID | LOG_NDELAY, LOG_LOCAL7);
            // The first record loads the time zone, which allocates once.
            _emsg("warm");
            kt::failmalloc::count_only();
            _emsg("%s", text.c_str());
            kt::failmalloc::off();
            calls += std::to_string(kt::failmalloc::calls()) + ";";
        }
        report(rep, calls);
        forward_log(log, rep);
        return 0;
    });
    if (kt::code(o.status) == kSkip)
        GTEST_SKIP() << (o.notes.empty() ? "" : o.notes[0]);
    ASSERT_EQ(kt::code(o.status), 0);
    ASSERT_EQ(o.notes.size(), 1 + 2 * std::size(cuts));
    if (kt::failmalloc::available) {
        EXPECT_EQ(o.notes[0], "0;0;0;0;0;") << "allocations while each line was logged";
    }
    for (size_t i = 0; i < std::size(cuts); i++) {
        const LogCut &c = cuts[i];
        SCOPED_TRACE(std::to_string(c.len) + " characters, a tag of " + std::to_string(tag_of(c).size()));
        const std::string &rec = o.notes[2 + 2 * i];
        EXPECT_EQ(rec.rfind("log:<" + std::to_string(LOG_LOCAL7 | LOG_ERR) + ">", 0), 0u) << rec;
        EXPECT_TRUE(ends_with(rec, tag_of(c) + "[" + std::to_string(o.pid) + "]: " +
                                       pattern(std::min<size_t>(c.len, 767))))
            << rec.substr(0, 80) << "... " << rec.size() << " bytes";
    }
    EXPECT_EQ(o.err_packets, Packets{});
}

void log_from_handler(int)
{
    _emsg("handler");
}

// A handler's message for the system log, every millisecond, while the
// program's own messages go there too, from either family: the library's
// vsyslog calls are never interrupted, so the two never wait on each
// other's lock.
TEST_F(SafeMessages, HandlerLogsWhileTheProgramLogs)
{
    struct Caller {
        const char *name;
        void (*say)(const char *, ...);
    };
    for (const Caller &main_flow : {Caller{"emsg", emsg}, Caller{"_emsg", _emsg}}) {
        SCOPED_TRACE(std::string("the program logs with ") + main_flow.name);
        kt::ScratchDir dir;
        Outcome o = capture([&](int rep) {
            int log = ktmsg::devlog_or_skip(dir.path(), rep);
            if (log < 0)
                return kSkip;
            // Drains the log as it comes, so a sender never waits for room.
            pid_t drain = kt::start([&] {
                int lines[2] = {0, 0};
                char buf[512];
                for (;;) {
                    ssize_t n = recv(log, buf, sizeof buf - 1, 0);
                    if (n <= 0)
                        return 1;
                    buf[n] = '\0';
                    if (strstr(buf, ": done") != nullptr)
                        break;
                    lines[strstr(buf, ": handler") != nullptr ? 1 : 0]++;
                }
                report(rep, std::to_string(lines[0]) + " " + std::to_string(lines[1]));
                return 0;
            });
            // A hang ends the child and the drain, so the test reports it
            // instead of waiting.
            pid_t self = getpid();
            pid_t dog = kt::start([&] {
                for (int fd = 0; fd < 1024; fd++)
                    close(fd);
                sleep(10);
                kill(self, SIGKILL);
                kill(drain, SIGKILL);
                return 0;
            });
            openlog("kvtest", LOG_PID | LOG_NDELAY, LOG_LPR);
            _msgctl(MSG_SYSLOG);
            struct sigaction sa = {};
            sa.sa_handler = log_from_handler;
            sa.sa_flags = SA_RESTART;
            sigaction(SIGALRM, &sa, nullptr);
            struct itimerval every = {{0, 1000}, {0, 1000}};
            setitimer(ITIMER_REAL, &every, nullptr);
            int sent = 0;
            struct timespec a, b;
            clock_gettime(CLOCK_MONOTONIC, &a);
            do {
                main_flow.say("main %d", sent++);
                clock_gettime(CLOCK_MONOTONIC, &b);
            } while ((b.tv_sec - a.tv_sec) * 1000 + (b.tv_nsec - a.tv_nsec) / 1000000 < 1000);
            struct itimerval off = {};
            setitimer(ITIMER_REAL, &off, nullptr);
            main_flow.say("done");
            kt::reap(drain);
            report(rep, std::to_string(sent));
            kill(dog, SIGKILL);
            kt::reap(dog);
            return 0;
        });
        if (kt::code(o.status) == kSkip)
            GTEST_SKIP() << (o.notes.empty() ? "" : o.notes[0]);
        ASSERT_EQ(kt::code(o.status), 0) << "the messages hung";
        ASSERT_EQ(o.notes.size(), 2u);
        int main_lines = 0, handler_lines = 0;
        sscanf(o.notes[0].c_str(), "%d %d", &main_lines, &handler_lines);
        EXPECT_EQ(std::to_string(main_lines), o.notes[1]);
        EXPECT_GT(handler_lines, 0);
    }
}

// In a background group, a line for descriptor 2 on the terminal goes to the
// log; with descriptor 2 on a pipe it is written there all the same.
TEST_F(SafeMessages, BackgroundTerminalLinesGoToTheLog)
{
    kt::ScratchDir dir;
    Outcome o = capture([&](int rep) {
        kt::Pty pty;
        int log = -1;
        if (int rc = ktmsg::terminal_and_log(dir.path(), rep, pty, log))
            return rc;
        const int tty = pty.slave;
        openlog("kvtest", LOG_PID, LOG_LPR);
        ktmsg::in_background(log, pty, rep, [&] {
            int pipe_err = dup(2);
            dup2(tty, 2);
            _emsg("to the log");
            dup2(pipe_err, 2);
            _emsg("to the pipe");
            _note("to stdout");
        });
        return 0;
    });
    if (kt::code(o.status) == kSkip)
        GTEST_SKIP() << (o.notes.empty() ? "" : o.notes[0]);
    ASSERT_EQ(kt::code(o.status), 0);
    ASSERT_EQ(o.notes.size(), 2u) << ::testing::PrintToString(o.notes);
    ktmsg::expect_logged_from(o.notes[1], o.notes[0], "to the log");
    EXPECT_EQ(o.err_packets, Packets{"to the pipe\n"});
    EXPECT_EQ(o.out_packets, Packets{"to stdout\n"});
}

// ---------------------------------------------------------------------------
// Failure functions

struct FailCase {
    const char *what;
    int word; // request made first, or 0
    void (*call)();
    int status;
    const char *line; // the message's packet, or null for none
};

const FailCase kFails[] = {
    {"_fail", 0, [] { _fail("dup2(%d, 0) failed with %d", 7, 9); }, 1, "dup2(7, 0) failed with 9\n"},
    {"_failx without MSG_EMSG", MSG_WMSG | MSG_NOTE | MSG_INFO, [] { _failx(71, "x"); }, 71,
     nullptr},
    {"_failx quiet", MSG_QUIET, [] { _failx(71, "x"); }, 71, nullptr},
    {"_failx", 0, [] { _failx(71, "execvp(%s) failed with %d", "kavrel", 2); }, 71,
     "execvp(kavrel) failed with 2\n"},
    {"_vfail", 0, [] { ktmsg::call_v(_vfail, "v %d", 2); }, 1, "v 2\n"},
    {"_vfailx", 0, [] { ktmsg::call_vx(_vfailx, 69, "v %d", 3); }, 69, "v 3\n"},
};

// The failure functions write their line, then run the cleanup stack and
// _exit: what printf left in stdout's buffer never comes out.
TEST_F(SafeMessages, FailureFunctionsRunTheCleanupStackAndExit)
{
    for (const FailCase &c : kFails) {
        SCOPED_TRACE(c.what);
        Outcome o = capture([&](int) {
            if (c.word != 0)
                _msgctl(c.word);
            printf("left in the buffer");
            _addcleanup(mark_cleanup, 2);
            c.call();
            return 100;
        });
        EXPECT_EQ(kt::code(o.status), c.status);
        Packets expect;
        if (c.line != nullptr)
            expect.push_back(c.line);
        expect.push_back("cleanup;");
        EXPECT_EQ(o.err_packets, expect);
        EXPECT_EQ(o.out_packets, Packets{});
    }
}

} // namespace
