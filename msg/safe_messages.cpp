// The signal-safe messages: no stdio, no allocation, each line built on the
// stack and handed to the system in exactly one write, so a line written to
// a pipe never mixes with another process's writes. The failure functions
// end through _exitx.
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include "kavrel.h"
#include "msg/delivery.h"
#include "base/guard.h"

namespace {

using kavrel::kLine;
using kavrel::Level;

template <Level L> void vsafeline(const char *fmt, va_list ap)
{
    constexpr int fd = kavrel::level_info(L).fd;
    int word = _msgctl(-1);
    kavrel::deliver<L, true>(word, fd, fmt, ap, [&](int err) {
        char line[kLine];
        size_t prefix = kavrel::line_prefix(line, word);
        // Should the formatting fail before it writes anything, the line
        // still ends behind the prefix.
        line[prefix] = '\0';
        errno = err;
        // A message too long for the room is cut there; the terminating
        // zero's place takes the newline, so the line always ends in one.
        vsnprintf(line + prefix, kLine - prefix, fmt, ap);
        size_t len = strlen(line);
        line[len] = '\n';
        ssize_t unused = write(fd, line, len + 1);
        (void)unused;
    });
}

} // namespace

extern "C" {

KAVREL_MESSAGE_FAMILY(_, vsafeline, _exitx)

} // extern "C"
