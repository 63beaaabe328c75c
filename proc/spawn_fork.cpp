// The forked child: a process of its own, used for a function of the
// caller, for the user-id switch (both change the child's own memory) and
// for every job whose program cannot run. It is a copy of the caller made
// while other threads may hold the C library's locks, so until its program
// runs it takes none of them for its own work: its vector and environment
// were built by the parent. Only its failure message may need some (the
// system log, the local time of a stamp).
#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include "proc/spawn.h"

namespace kavrel::spawn {

namespace {

[[noreturn]] void dup_failed(int slot, int fd, int err)
{
    switch (slot) {
    case 0:
        _fail("dup2(%d, 0) failed with %d", fd, err);
    case 1:
        _fail("dup2(%d, 1) failed with %d", fd, err);
    default:
        _fail("dup2(%d, 2) failed with %d", fd, err);
    }
}

[[noreturn]] void run_child(Job &job)
{
    sigxrset();
    if (job.flags & PS_DROPUID)
        (void)suid(2);
    if (job.flags & PS_SETSID)
        (void)setsid();
    watch_parent(job);
    Failed why;
    if (!put_slots(job, false, why))
        dup_failed(why.slot, why.fd, why.err);

    if (job.flags & PS_FUNC) {
        // The function sees the environment a program would, given by
        // pointer: this copy of the caller's memory is the child's own.
        environ = const_cast<char **>(job.envp);
        exit(job.fn(job.arg));
    }
    if (job.fail_err != 0)
        _failx(71, "execvp(%.*s) failed with %d", job.shown_len, job.shown, job.fail_err);
    int err = exec_program(job);
    _failx(err == ENOENT ? 69 : 71, "execvp(%.*s) failed with %d", job.shown_len, job.shown, err);
}

} // namespace

pid_t fork_start(Job &job)
{
    pid_t pid = fork();
    if (pid == 0)
        run_child(job);
    return pid;
}

} // namespace kavrel::spawn
