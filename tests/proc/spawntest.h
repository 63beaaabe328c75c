// What the spawn tests share: the ways of starting a child, a look at
// which way a call took, and how a test collects a child's output and
// status.
#pragma once

#include <signal.h>
#include <stdio.h>
#include <sys/ptrace.h>
#include <sys/wait.h>

#include <functional>

#include <string>

#include "testutil.h"

namespace spawntest {

// The closing null of a list, and a null program.
inline char *const kNil = nullptr;

// How a child was made: sharing the caller's memory until it runs its
// program (clone with CLONE_VM and CLONE_VFORK), or as a copy of the caller.
enum class Made { kSharedMemory, kForked, kUnknown };

inline const char *made_name(Made m)
{
    return m == Made::kSharedMemory ? "shared memory" : m == Made::kForked ? "forked" : "unknown";
}

// The ways of starting a child, each with the flags that take it. The
// forked way for a program is taken for the user-id switch, which changes
// the child's own memory (with equal real and effective ids it changes
// nothing visible); a function child is always forked. Where both ways do
// one job, a table runs through both.
struct Way {
    const char *name;
    int flags;
    Made made;
};
inline constexpr Way kWays[] = {{"shared memory", 0, Made::kSharedMemory},
                                {"forked for the user-id switch", PS_DROPUID, Made::kForked}};

// Which way call made its child: call runs in a child of the test that the
// test traces, and the event the kernel reports for the new process says
// how it was made. The new process is let go untraced. kUnknown when the
// call made no child or cannot be traced here.
inline Made made_by(const std::function<void()> &call)
{
    fflush(nullptr);
    pid_t caller = fork();
    if (caller == 0) {
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
            _exit(1);
        raise(SIGSTOP);
        call();
        _exit(0);
    }
    int st;
    if (caller < 0 || waitpid(caller, &st, 0) != caller || !WIFSTOPPED(st) ||
        ptrace(PTRACE_SETOPTIONS, caller, nullptr,
               PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACECLONE |
                   PTRACE_O_EXITKILL) != 0) {
        if (caller > 0) {
            kill(caller, SIGKILL);
            kt::reap(caller);
        }
        return Made::kUnknown;
    }
    Made made = Made::kUnknown;
    ptrace(PTRACE_CONT, caller, nullptr, 0);
    for (;;) {
        pid_t pid = waitpid(-1, &st, __WALL);
        if (pid < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (pid != caller) {
            // The new process, stopped as it starts traced: let it go.
            if (WIFSTOPPED(st))
                ptrace(PTRACE_DETACH, pid, nullptr, 0);
            continue;
        }
        if (!WIFSTOPPED(st))
            break;
        int sig = WSTOPSIG(st);
        int event = st >> 16;
        if (event != 0) {
            if (made == Made::kUnknown)
                made = event == PTRACE_EVENT_VFORK ? Made::kSharedMemory
                       : event == PTRACE_EVENT_FORK ? Made::kForked
                                                    : Made::kUnknown;
            sig = 0;
        } else if (sig == SIGSTOP || sig == SIGTRAP) {
            sig = 0;
        }
        ptrace(PTRACE_CONT, caller, nullptr, sig);
    }
    return made;
}

struct Result {
    int status = -1;
    std::string out, err;
};

// Closes the input, reads the child's output to its end, reaps the child.
inline Result finish(pproc &p)
{
    Result r;
    if (p.in != nullptr)
        fclose(p.in);
    if (p.out != nullptr) {
        r.out = kt::read_all(fileno(p.out));
        fclose(p.out);
    }
    if (p.err != nullptr) {
        r.err = kt::read_all(fileno(p.err));
        fclose(p.err);
    }
    int st = 0;
    if (p.pid > 0 && waitpid(p.pid, &st, 0) == p.pid)
        r.status = kt::code(st);
    p = pproc{-1, nullptr, nullptr, nullptr};
    return r;
}

} // namespace spawntest
