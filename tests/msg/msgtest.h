// Pieces both message test programs use: the level table's row, the pid
// prefix as a line shows it, and small callers for the va_list forms.
#ifndef KAVREL_MSGTEST_H
#define KAVREL_MSGTEST_H

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

#include <cstddef>
#include <string>

#include "kavrel.h"

namespace ktmsg {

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

} // namespace ktmsg

#endif
