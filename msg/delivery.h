// The delivery of a message, shared by the stdio messages and the
// signal-safe ones: the five levels, the destination and background rules,
// the line's prefixes and room, and the macro that defines a whole family
// of exported functions.
#ifndef KAVREL_MSG_DELIVERY_H
#define KAVREL_MSG_DELIVERY_H

#include <errno.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <syslog.h>
#include <unistd.h>

#include "kavrel.h"
#include "base/guard.h"

namespace kavrel {

enum class Level { emsg, wmsg, note, info, dbug };

struct LevelInfo {
    int bit;      // in the message control word
    int fd;       // 1 for standard output, 2 for standard error
    int priority; // handed to vsyslog unchanged, with no facility bits
};

constexpr LevelInfo level_info(Level l)
{
    switch (l) {
    case Level::emsg:
        return {MSG_EMSG, 2, LOG_ERR};
    case Level::wmsg:
        return {MSG_WMSG, 2, LOG_WARNING};
    case Level::note:
        return {MSG_NOTE, 1, LOG_NOTICE};
    case Level::info:
        return {MSG_INFO, 1, LOG_INFO};
    case Level::dbug:
        return {MSG_DBUG, 2, LOG_DEBUG};
    }
    return {0, 2, LOG_ERR};
}

constexpr int kDestMask = MSG_QUIET | MSG_STDIO | MSG_SYSLOG;

// The C library's vsyslog builds the record in a stack buffer of 1024
// bytes, its header "<pri>Mmm dd hh:mm:ss tag[pid]: " and the message, and
// takes one from the heap for a record that does not fit. The header takes
// 32 bytes besides the tag (a three-digit priority, a seven-digit pid), so
// a message of kLogRoom - 1 bytes fits for a tag of up to 224 bytes.
constexpr size_t kLogRoom = 768;

// What both families do with one message under the control word `word`:
// the level test, the destination, and the background rule. A line for
// the standard streams is handed to write_line(err), which gets the
// caller's errno to put back before the message is formatted (a time stamp's
// zone lookup may have changed it, and "%m" must see the caller's). The
// caller's errno is left as it was, so it can be reported right after.
// With Cut, a message for the system log is formatted first and cut to
// kLogRoom - 1 bytes, so that vsyslog never allocates: a handler that
// interrupted the program's malloc must not call it again.
template <Level L, bool Cut, typename Write>
void deliver(int word, int ttyfd, const char *fmt, va_list ap, Write &&write_line)
{
    constexpr LevelInfo lv = level_info(L);
    int err = errno;
    ErrnoKeeper keep;
    if (!(word & lv.bit))
        return;
    switch (word & kDestMask) {
    case MSG_STDIO:
        // A line that would land on a terminal while the process is in the
        // background goes to the system log instead. Only a terminal makes
        // the background matter, so isdaemon's own probing of the terminal
        // and the standard descriptors is spared for every other line.
        if (isatty(ttyfd) && isdaemon() == 1)
            break;
        write_line(err);
        return;
    case MSG_SYSLOG:
        break;
    default:
        return;
    }
    // vsyslog takes a lock of the C library's: a signal-safe message from
    // a handler that interrupted this call would wait on it for good. With
    // every signal held back no handler runs inside our own vsyslog.
    if constexpr (Cut) {
        char text[kLogRoom];
        text[0] = '\0';
        errno = err;
        vsnprintf(text, sizeof text, fmt, ap);
        BlockAll block;
        syslog(lv.priority, "%s", text);
    } else {
        BlockAll block;
        vsyslog(lv.priority, fmt, ap);
    }
}

// Room for most lines on the stack; a longer one is formatted again into a
// buffer of its size (the stdio family) or cut (the signal-safe one).
constexpr size_t kLine = 4096;

// Room the prefixes of a line may take: tstamp's 64 bytes and a pid.
constexpr size_t kPrefixRoom = 128;

// Puts the prefixes that `word` asks for at the start of `line`, which has
// room for at least kPrefixRoom bytes: the time stamp and a blank, then the
// pid in five columns and a blank. Returns their length.
inline size_t line_prefix(char *line, int word)
{
    size_t len = 0;
    if (word & MSG_TSTAMP) {
        tstamp(line);
        while (line[len] != '\0')
            len++;
        line[len++] = ' ';
    }
    if (word & MSG_PID) {
        int n =
            snprintf(line + len, kPrefixRoom - len, "%5lu ", static_cast<unsigned long>(getpid()));
        if (n > 0)
            len += static_cast<size_t>(n);
    }
    return len;
}

} // namespace kavrel

// Each generated function stays on one line.
// clang-format off
// Defines one whole family of exported message functions over its line
// writer (a template on the level) and its way out: the five va_list forms,
// the five variadic ones, and the four failure functions. P is the names'
// prefix: empty for the stdio family, _ for the signal-safe one.
#define KAVREL_MESSAGE_FAMILY(P, LINE, LEAVE)                                  \
    void P##vemsg(const char *fmt, va_list ap) { LINE<Level::emsg>(fmt, ap); } \
    void P##vwmsg(const char *fmt, va_list ap) { LINE<Level::wmsg>(fmt, ap); } \
    void P##vnote(const char *fmt, va_list ap) { LINE<Level::note>(fmt, ap); } \
    void P##vinfo(const char *fmt, va_list ap) { LINE<Level::info>(fmt, ap); } \
    void P##vdbug(const char *fmt, va_list ap) { LINE<Level::dbug>(fmt, ap); } \
    KAVREL_VARIADIC(P##emsg, P##vemsg(fmt, ap), const char *fmt)               \
    KAVREL_VARIADIC(P##wmsg, P##vwmsg(fmt, ap), const char *fmt)               \
    KAVREL_VARIADIC(P##note, P##vnote(fmt, ap), const char *fmt)               \
    KAVREL_VARIADIC(P##info, P##vinfo(fmt, ap), const char *fmt)               \
    KAVREL_VARIADIC(P##dbug, P##vdbug(fmt, ap), const char *fmt)               \
    void P##vfailx(int status, const char *fmt, va_list ap)                    \
    {                                                                          \
        P##vemsg(fmt, ap);                                                     \
        LEAVE(status);                                                         \
    }                                                                          \
    void P##vfail(const char *fmt, va_list ap) { P##vfailx(1, fmt, ap); }      \
    KAVREL_VARIADIC(P##failx, P##vfailx(status, fmt, ap), int status,          \
                    const char *fmt)                                           \
    KAVREL_VARIADIC(P##fail, P##vfailx(1, fmt, ap), const char *fmt)

// A variadic function whose values are collected and handed to CALL; fmt
// is the last named parameter.
#define KAVREL_VARIADIC(name, CALL, ...)                                       \
    void name(__VA_ARGS__, ...)                                                \
    {                                                                          \
        va_list ap;                                                            \
        va_start(ap, fmt);                                                     \
        CALL;                                                                  \
        va_end(ap);                                                            \
    }
// clang-format on

#endif
