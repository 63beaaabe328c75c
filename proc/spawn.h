// The two ways of starting the child of a prepared job.
#ifndef KAVREL_PROC_SPAWN_H
#define KAVREL_PROC_SPAWN_H

#include "proc/spawn_child.h"

namespace kavrel::spawn {

// The child that shares the caller's memory, for a program. Returns its pid
// once it runs the program; 0 when it ended before that (it has been
// reaped and raised no SIGCHLD) and 0 too when no stack could be mapped for
// it (no child was made, errno as it was): either way the job goes the fork
// way. -1 with errno when clone failed. Called with every signal blocked.
pid_t vm_start(const Job &job);

// The forked child, for every job. Returns its pid, -1 with the errno of
// fork. Called with every signal blocked.
pid_t fork_start(Job &job);

} // namespace kavrel::spawn

#endif
