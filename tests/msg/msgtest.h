// Pieces both message test programs use: the level table's row, the pid
// prefix as a line shows it, small callers for the va_list forms, and the
// private system log and terminal a captured child sets up.
#ifndef KAVREL_MSGTEST_H
#define KAVREL_MSGTEST_H

#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <syslog.h>
#include <unistd.h>

#include <cstddef>
#include <functional>
#include <string>

#include "kavrel.h"
#include "testutil.h"

namespace ktmsg {

// Every level's bit.
constexpr int kAllLevels = MSG_DBUG | MSG_INFO | MSG_NOTE | MSG_WMSG | MSG_EMSG;

struct LevelCase {
    const char *name;
    int bit;
    int fd;
    int priority;
    void (*fn)(const char *, ...);
    void (*vfn)(const char *, va_list);
};

inline void call_v(void (*vfn)(const char *, va_list), const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vfn(fmt, ap);
    va_end(ap);
}

// The same for the va_list forms that take an exit status first.
inline void call_vx(void (*vfn)(int, const char *, va_list), int status, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vfn(status, fmt, ap);
    va_end(ap);
}

// Every level once in each form, the message naming it.
template <size_t N>
void say_all(const LevelCase (&levels)[N])
{
    for (const LevelCase &l : levels) {
        l.fn("%s", l.name);
        call_v(l.vfn, "v%s", l.name);
    }
}

inline std::string pid_field(pid_t pid)
{
    char buf[32];
    snprintf(buf, sizeof buf, "%5lu ", static_cast<unsigned long>(pid));
    return buf;
}

// "%F %T" of the local time, as tstamp gives it.
inline std::string now_stamp()
{
    char buf[64];
    return tstamp(buf);
}

// A cleanup entry that marks, on the descriptor it is given, that it ran.
inline void mark_cleanup(intptr_t fd)
{
    ssize_t unused = write(static_cast<int>(fd), "cleanup;", 8);
    (void)unused;
}

// n letters in turn from `first`, so that a cut or a shift shows.
inline std::string pattern(size_t n, char first = 'a')
{
    std::string s(n, ' ');
    for (size_t i = 0; i < n; i++)
        s[i] = static_cast<char>(first + i % 26);
    return s;
}

// The bytes a line's prefixes take: the time stamp and its blank, the pid.
inline size_t prefix_len(int prefixes, pid_t pid)
{
    return ((prefixes & MSG_TSTAMP) ? 20 : 0) + ((prefixes & MSG_PID) ? pid_field(pid).size() : 0);
}

// The tracer both message programs count system calls with, and why it
// cannot be used here (empty when it can).
constexpr const char *kStrace = "/usr/bin/strace";
inline std::string why_no_strace()
{
    if (KT_ASAN)
        return "the sanitizer's leak check cannot run under strace";
    if (access(kStrace, X_OK) != 0)
        return "strace is not installed";
    if (kt::code(kt::run({kStrace, "-o", "/dev/null", "true"}).status) != 0)
        return "strace cannot trace here";
    return "";
}

// In a captured child: its private /dev/log (kt::private_devlog), or -1
// with the reason sent on rep, for the parent to skip with.
inline int devlog_or_skip(const std::string &scratch, int rep)
{
    std::string why;
    int log = kt::private_devlog(scratch, why);
    if (log < 0)
        kt::report(rep, why);
    return log;
}

// In a captured child: a private /dev/log, and a new session whose
// controlling terminal is a fresh pseudo-terminal. Gives 0, kt::kSkip with
// the reason sent on rep, or 2 when the terminal cannot be taken.
inline int terminal_and_log(const std::string &scratch, int rep, kt::Pty &pty, int &log)
{
    if (!pty.open()) {
        kt::report(rep, std::string("no pseudo-terminal: ") + strerror(errno));
        return kt::kSkip;
    }
    log = devlog_or_skip(scratch, rep);
    if (log < 0)
        return kt::kSkip;
    if (setsid() < 0 || ioctl(pty.slave, TIOCSCTTY, 0) != 0)
        return 2;
    return 0;
}

// What reached the log and the terminal, sent on rep as "log:" records
// and one "tty:" record.
inline void report_log_and_terminal(int log, const kt::Pty &pty, int rep)
{
    kt::forward_log(log, rep);
    fcntl(pty.master, F_SETFL, O_NONBLOCK);
    char buf[256];
    ssize_t n = read(pty.master, buf, sizeof buf);
    if (n > 0)
        kt::report(rep, "tty:" + std::string(buf, static_cast<size_t>(n)));
}

// In a captured child set up by terminal_and_log: runs body in a child in a
// background group of the terminal and waits for it, then sends the child's
// pid as a "pid:" record and what reached the log and the terminal.
inline void in_background(int log, const kt::Pty &pty, int rep, const std::function<void()> &body)
{
    pid_t bg = kt::start([&] {
        setpgid(0, 0);
        body();
        return 0;
    });
    kt::reap(bg);
    kt::report(rep, "pid:" + std::to_string(bg));
    report_log_and_terminal(log, pty, rep);
}

// A record of the log that the background child sent at LOG_ERR, ending in
// text; pid_note is its "pid:" record.
inline void expect_logged_from(const std::string &rec, const std::string &pid_note,
                               const std::string &text)
{
    EXPECT_EQ(rec.rfind("log:<" + std::to_string(LOG_LPR | LOG_ERR) + ">", 0), 0u) << rec;
    EXPECT_TRUE(kt::ends_with(rec, "kvtest[" + pid_note.substr(4) + "]: " + text)) << rec;
}

// In a captured child: every level once to a private system log, the
// prefix bits set (they must not show), each record sent back on rep.
template <size_t N>
int log_each_level(const LevelCase (&levels)[N], const std::string &scratch, int rep)
{
    int log = devlog_or_skip(scratch, rep);
    if (log < 0)
        return kt::kSkip;
    openlog("kvtest", LOG_PID, LOG_LPR);
    _msgctl(MSG_SYSLOG | MSG_FORMAT | MSG_TSTAMP | MSG_PID | kAllLevels);
    for (const LevelCase &l : levels)
        l.fn("%s %d", l.name, 7);
    closelog();
    kt::forward_log(log, rep);
    return 0;
}

// What log_each_level's child sent: the bare message at each level's
// priority, tagged with the child's pid.
template <size_t N> void expect_each_level_logged(const LevelCase (&levels)[N], const kt::Outcome &o)
{
    ASSERT_EQ(o.notes.size(), N);
    for (size_t i = 0; i < N; i++) {
        const LevelCase &l = levels[i];
        SCOPED_TRACE(l.name);
        const std::string &rec = o.notes[i];
        EXPECT_EQ(rec.rfind("log:<" + std::to_string(LOG_LPR | l.priority) + ">", 0), 0u) << rec;
        EXPECT_TRUE(kt::ends_with(rec, "kvtest[" + std::to_string(o.pid) + "]: " + l.name + " 7"))
            << rec;
    }
}

} // namespace ktmsg

#endif
