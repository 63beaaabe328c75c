// The signal classes of the public header, member by member, and the
// highest signal number: the one table that the signal functions, the
// spawner's child and the launcher read.
#ifndef KAVREL_BASE_SIGCLASSES_H
#define KAVREL_BASE_SIGCLASSES_H

#include <signal.h>

#include "kavrel.h"

namespace kavrel {

struct SigClass {
    int bit;
    int members[7];
    int count;
};

// The classes and their members, in the order every function handles them.
inline constexpr SigClass kSigClasses[] = {
    {SIGX_TERM, {SIGTERM, SIGQUIT, SIGINT, SIGHUP}, 4},
    {SIGX_PIPE, {SIGPIPE, SIGXCPU, SIGXFSZ}, 3},
    {SIGX_FAULT, {SIGFPE, SIGABRT, SIGTRAP, SIGSYS, SIGILL, SIGSEGV, SIGBUS}, 7},
    {SIGX_TIMER, {SIGALRM, SIGVTALRM, SIGPROF}, 3},
    {SIGX_IO, {SIGIO, SIGURG}, 2},
};

// The highest signal number the kernel knows.
inline constexpr int kLastSignal = 64;

// The fourteen signals that sigxkill gives one handler: the members of the
// first three classes.
inline constexpr int kKillClasses = SIGX_TERM | SIGX_PIPE | SIGX_FAULT;

// Calls f(sig) for each member of the selected classes, in the table's
// order, until f returns true.
template <typename F> constexpr void for_each_member(int classes, F &&f)
{
    for (const SigClass &c : kSigClasses)
        if (classes & c.bit)
            for (int i = 0; i < c.count; i++)
                if (f(c.members[i]))
                    return;
}

// Whether sig belongs to one of the selected classes.
constexpr bool in_classes(int sig, int classes)
{
    bool found = false;
    for_each_member(classes, [&](int member) { return found = member == sig; });
    return found;
}

} // namespace kavrel

#endif
