// What both ways of starting a child share: the job the parent prepares,
// the set-up of the three standard slots, the watch on the parent and the
// program search. The code here runs in the child, also in the one that
// shares the caller's memory, so it writes nothing but the child's own
// copy of the job and calls nothing that allocates, locks or touches stdio.
#ifndef KAVREL_PROC_SPAWN_CHILD_H
#define KAVREL_PROC_SPAWN_CHILD_H

#include <stdio.h>
#include <sys/types.h>

#include "kavrel.h"

// Code that runs in a child sharing the caller's memory must not poison
// or unpoison shadow memory, nor take frames from a sanitizer's fake
// stack: the caller would find them changed under its feet.
#define KAVREL_SHARED_CHILD __attribute__((no_sanitize("address", "undefined")))

namespace kavrel::spawn {

constexpr int kFdFlag[3] = {PS_IN_FD, PS_OUT_FD, PS_ERR_FD};
constexpr int kPipeFlag[3] = {PS_IN_PIPE, PS_OUT_PIPE, PS_ERR_PIPE};

// Everything the child needs, gathered by the parent before the child is
// made: a child may build nothing of its own.
struct Job {
    int flags;
    int given[3];      // the caller's descriptor per slot, when flagged
    bool absent[3];    // flagged, but not open when pspawn was called
    int pipes[3][2];   // [slot][0] read end, [slot][1] write end; -1: none
    FILE **streams[3]; // the record's in, out and err
    pid_t parent;      // the caller, as the child's getppid() names it
    pspawnfn fn;       // PS_FUNC
    void *arg;         // PS_FUNC
    const char *name;  // the program as execvp takes it; null for PS_FUNC
    char *const *argv; // the program's vector
    char *const *envp; // the program's (or the function's) environment
    const char *path;  // the search path for a name without "/"
    char **shell_argv; // room for the vector of a file without "#!"
    // Set when no program may run: the errno the child fails with (E2BIG,
    // EINVAL) and the name its message shows (shown_len bytes of it).
    int fail_err;
    const char *shown;
    int shown_len;
};

// The parent's end of a slot's pipe: it writes standard input, reads the
// other two.
KAVREL_SHARED_CHILD inline int &parent_end(Job &job, int slot)
{
    return job.pipes[slot][slot == 0 ? 1 : 0];
}
KAVREL_SHARED_CHILD inline int &child_end(Job &job, int slot)
{
    return job.pipes[slot][slot == 0 ? 0 : 1];
}

// Why putting a slot in place failed: the number the message shows and
// the errno of the call.
struct Failed {
    int slot;
    int fd;
    int err;
};

// Puts the three standard descriptors of the child in place: the given
// ones, the pipes' ends, "/dev/null" for the rest. A child that shares the
// caller's memory (shared) closes the parent's pipe ends bare; a forked
// one closes its copy of the streams. False with why filled when a slot
// cannot be served.
bool put_slots(Job &job, bool shared, Failed &why);

// With PS_PDEATHSIG: the child is sent SIGTERM when the thread that made it
// ends. Should the parent be gone already, the child ends at once by that
// same signal, as it would have a moment later.
void watch_parent(const Job &job);

// Runs the job's program as execvp would, with the job's environment, and
// returns only when that fails: the errno execvp would leave.
int exec_program(Job &job);

} // namespace kavrel::spawn

#endif
