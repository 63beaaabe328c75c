// The five message levels, shared by the stdio messages and the
// signal-safe ones.
#ifndef KAVREL_MSG_LEVELS_H
#define KAVREL_MSG_LEVELS_H

#include <syslog.h>

#include "kavrel.h"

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
    case Level::emsg: return {MSG_EMSG, 2, LOG_ERR};
    case Level::wmsg: return {MSG_WMSG, 2, LOG_WARNING};
    case Level::note: return {MSG_NOTE, 1, LOG_NOTICE};
    case Level::info: return {MSG_INFO, 1, LOG_INFO};
    case Level::dbug: return {MSG_DBUG, 2, LOG_DEBUG};
    }
    return {0, 2, LOG_ERR};
}

constexpr int kDestMask = MSG_QUIET | MSG_STDIO | MSG_SYSLOG;

} // namespace kavrel

// Defines a level's variadic function over its va_list form.
#define KAVREL_VARIADIC_LEVEL(name, vname)                                     \
    void name(const char *fmt, ...)                                            \
    {                                                                          \
        va_list ap;                                                            \
        va_start(ap, fmt);                                                     \
        vname(fmt, ap);                                                        \
        va_end(ap);                                                            \
    }

#endif
