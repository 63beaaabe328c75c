// The probe of the controlling terminal that the background rule of the
// messages and setcpgrp share.
#ifndef KAVREL_BASE_TERMINAL_H
#define KAVREL_BASE_TERMINAL_H

#include <fcntl.h>
#include <stdio.h>

namespace kavrel {

// Opens the controlling terminal without making it one: -1 (errno set by
// the open) when the process has none or it cannot be opened.
inline int open_ctty()
{
    const char *name = ctermid(nullptr);
    if (name == nullptr || *name == '\0')
        return -1;
    return open(name, O_WRONLY | O_NOCTTY | O_CLOEXEC);
}

} // namespace kavrel

#endif
