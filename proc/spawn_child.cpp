// The child's side of pspawn that both ways share: the standard slots, the
// watch on the parent and the program search.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "proc/spawn_child.h"

namespace kavrel::spawn {

namespace {

KAVREL_SHARED_CHILD bool failed_at(Failed &why, int slot, int fd, int err)
{
    why = {slot, fd, err};
    return false;
}

// A given standard number for another slot (1 for standard input, say)
// would be overwritten by "/dev/null" or closed before its slot is served;
// the child gets what that number held in the parent, through a copy above
// 2 that goes the usual way of given descriptors.
KAVREL_SHARED_CHILD bool lift_given(Job &job, Failed &why)
{
    for (int slot = 0; slot < 3; slot++) {
        int fd = job.given[slot];
        if (!(job.flags & kFdFlag[slot]) || job.absent[slot] || fd > 2 || fd == slot)
            continue;
        int copy = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        if (copy < 0)
            return failed_at(why, slot, fd, errno);
        for (int later = slot; later < 3; later++)
            if ((job.flags & kFdFlag[later]) && job.given[later] == fd && later != fd)
                job.given[later] = copy;
    }
    return true;
}

// Not close-on-exec: opened as 0, 1 or 2, it is a standard descriptor the
// parent did not have open, and it stays as that one for the program.
KAVREL_SHARED_CHILD void put_null(int flags)
{
    int nul = open("/dev/null", O_RDWR);
    if (nul < 0)
        return;
    for (int slot = 0; slot < 3; slot++)
        if (!(flags & (kFdFlag[slot] | kPipeFlag[slot])))
            dup2(nul, slot);
    if (nul > 2)
        close(nul);
}

KAVREL_SHARED_CHILD bool put_given(const Job &job, const int shown[3], Failed &why)
{
    const int *fd = job.given;
    bool flagged[3];
    for (int slot = 0; slot < 3; slot++)
        flagged[slot] = (job.flags & kFdFlag[slot]) != 0;
    for (int slot = 0; slot < 3; slot++) {
        if (!flagged[slot])
            continue;
        // Its number may be taken by now, by a pipe of this call or by the
        // child's own moves: what it names is not what the caller gave.
        if (job.absent[slot])
            return failed_at(why, slot, shown[slot], EBADF);
        // A descriptor given for its own slot gets no copy, whose dup2 would
        // clear close-on-exec; the caller asked for the program to have it.
        if (fd[slot] == slot) {
            (void)fcntl(slot, F_SETFD, 0);
            continue;
        }
        if (dup2(fd[slot], slot) < 0)
            return failed_at(why, slot, shown[slot], errno);
        bool used_later = false;
        for (int later = slot + 1; later < 3; later++)
            used_later = used_later || (flagged[later] && fd[later] == fd[slot]);
        if (!used_later)
            close(fd[slot]);
    }
    return true;
}

// The parent's end must not stay open in the child, or the parent would
// never see end of file while a function child runs. A forked child closes
// its copy of the stream; one sharing the caller's memory may not touch the
// stream and closes the bare descriptor.
KAVREL_SHARED_CHILD bool put_pipes(Job &job, bool shared, Failed &why)
{
    for (int slot = 0; slot < 3; slot++) {
        if (!(job.flags & kPipeFlag[slot]))
            continue;
        if (shared)
            close(parent_end(job, slot));
        else
            fclose(*job.streams[slot]);
        int end = child_end(job, slot);
        if (dup2(end, slot) < 0)
            return failed_at(why, slot, end, errno);
        close(end);
    }
    return true;
}

// The errors after which execvp goes on to the next directory of the
// search path.
KAVREL_SHARED_CHILD bool try_next(int err)
{
    switch (err) {
    case EACCES:
    case ENOENT:
    case ESTALE:
    case ENOTDIR:
    case ENODEV:
    case ETIMEDOUT:
        return true;
    default:
        return false;
    }
}

// A file the system cannot run by itself (no "#!") is handed to the shell,
// as execvp does: "/bin/sh", the file, then the arguments after element 0.
KAVREL_SHARED_CHILD int exec_shell(Job &job, const char *file)
{
    char **v = job.shell_argv;
    v[0] = const_cast<char *>("/bin/sh");
    v[1] = const_cast<char *>(file);
    size_t i = 1;
    for (; job.argv[i] != nullptr; i++)
        v[i + 1] = job.argv[i];
    v[i + 1] = nullptr;
    execve(v[0], v, job.envp);
    return errno;
}

KAVREL_SHARED_CHILD int exec_file(Job &job, const char *file)
{
    execve(file, job.argv, job.envp);
    int err = errno;
    return err == ENOEXEC ? exec_shell(job, file) : err;
}

} // namespace

KAVREL_SHARED_CHILD bool put_slots(Job &job, bool shared, Failed &why)
{
    int shown[3] = {job.given[0], job.given[1], job.given[2]};
    if (!lift_given(job, why))
        return false;
    put_null(job.flags);
    return put_given(job, shown, why) && put_pipes(job, shared, why);
}

// Set after the user-id switch, which clears the setting. kill, not raise:
// raise reads the thread's id from thread-local storage, which a child
// sharing the caller's memory shares with the caller.
KAVREL_SHARED_CHILD void watch_parent(const Job &job)
{
    if (!(job.flags & PS_PDEATHSIG))
        return;
    (void)prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != job.parent) {
        kill(getpid(), SIGTERM);
        _exit(1);
    }
}

// The search of execvp: a name with "/" is run as it is; otherwise each
// element of the search path is tried in turn, an empty element standing
// for the working folder. EACCES met on the way is what is reported when
// nothing else is found.
KAVREL_SHARED_CHILD int exec_program(Job &job)
{
    const char *file = job.name;
    if (*file == '\0')
        return ENOENT;
    if (strchr(file, '/') != nullptr)
        return exec_file(job, file);
    size_t file_len = strlen(file);
    if (file_len > NAME_MAX)
        return ENAMETOOLONG;
    char candidate[PATH_MAX + NAME_MAX + 2];
    bool denied = false;
    int err = ENOENT;
    for (const char *p = job.path;; p++) {
        const char *end = strchrnul(p, ':');
        size_t dir_len = static_cast<size_t>(end - p);
        // An element too long for any path the system takes is passed over.
        if (dir_len < PATH_MAX) {
            memcpy(candidate, p, dir_len);
            size_t at = dir_len;
            if (dir_len > 0)
                candidate[at++] = '/';
            memcpy(candidate + at, file, file_len + 1);
            execve(candidate, job.argv, job.envp);
            err = errno;
            if (err == ENOEXEC)
                return exec_shell(job, candidate);
            if (!try_next(err))
                return err;
            denied = denied || err == EACCES;
        }
        if (*end == '\0')
            break;
        p = end;
    }
    return denied ? EACCES : err;
}

} // namespace kavrel::spawn
