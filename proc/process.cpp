// User-id switching, the terminal's process group, and pauses.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "kavrel.h"
#include "base/guard.h"

namespace {

constexpr uid_t kUnread = static_cast<uid_t>(-1);

// Read at the first call of suid; that they have not been read yet shows in
// the real id alone being all bits set.
constinit uid_t saved_euid = kUnread;
constinit uid_t saved_ruid = kUnread;

// Opens the controlling terminal without making it one. -1 when there is
// none or it cannot be opened.
int open_ctty()
{
    const char *name = ctermid(nullptr);
    if (name == nullptr || *name == '\0')
        return -1;
    return open(name, O_WRONLY | O_NOCTTY | O_CLOEXEC);
}

// The foreground process group of the terminal on fd, into *group. 0, or
// the errno. A terminal that no session has taken (a pty master whose slave
// nobody controls, say) answers 0, and setpgid would read that as "a new
// group of its own": it is no group to join.
int foreground(int fd, pid_t *group)
{
    *group = tcgetpgrp(fd);
    if (*group == -1)
        return errno;
    return *group <= 0 ? ENOTTY : 0;
}

} // namespace

extern "C" {

int suid(int mode)
{
    int rc;
    {
        kavrel::BlockAll block;
        if (saved_ruid == kUnread) {
            saved_euid = geteuid();
            saved_ruid = getuid();
        }
        switch (mode) {
        case 0:
            rc = seteuid(saved_ruid);
            break;
        case 1:
            rc = seteuid(saved_euid);
            break;
        case 2:
            // All three ids at once: setuid without privilege sets only the
            // effective one, and a saved id left behind would let the
            // process take its start-up identity back with seteuid. Each
            // new id is the real one, which any process may take.
            saved_euid = saved_ruid;
            rc = setresuid(saved_ruid, saved_ruid, saved_ruid);
            break;
        default:
            rc = -2;
            break;
        }
    }
    if (rc == -2) {
        errno = EINVAL;
        return -1;
    }
    return rc;
}

int setcpgrp(void)
{
    int fd = open_ctty();
    if (fd >= 0) {
        pid_t group;
        int err = foreground(fd, &group);
        if (err == 0 && setpgid(getpid(), group) == -1)
            err = errno;
        close(fd);
        if (err != 0) {
            errno = err;
            return -1;
        }
        return 0;
    }
    for (int std = 0; std <= 2; std++) {
        if (!isatty(std))
            continue;
        pid_t group;
        int err = foreground(std, &group);
        if (err != 0) {
            errno = err;
            return -1;
        }
        return setpgid(getpid(), group) == -1 ? -1 : 0;
    }
    errno = ENOTTY;
    return -1;
}

void sleepx(int ms)
{
    if (ms == 0)
        return;
    struct timespec req = {ms / 1000, (ms % 1000) * 1000000L};
    struct timespec rem;
    // A handler that returns does not shorten the pause; a negative time is
    // refused by nanosleep and ends it at once.
    while (nanosleep(&req, &rem) == -1) {
        if (errno != EINTR)
            return;
        req = rem;
    }
}

} // extern "C"
