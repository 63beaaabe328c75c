// Signal classes and masks.
#include <signal.h>

#include "kavrel.h"
#include "base/sigclasses.h"

namespace {

using kavrel::for_each_member;
using kavrel::kKillClasses;

constexpr int kLastSignal = 64;

// Built on first use without blocking: two builds give the same contents,
// so a handler that interrupts a build does no harm.
constinit sigset_t full_set = {};
constinit bool full_built = false;
constinit sigset_t empty_set = {};
constinit bool empty_built = false;

} // namespace

extern "C" {

int sigxblock(sigset_t *old)
{
    if (!full_built) {
        sigfillset(&full_set);
        full_built = true;
    }
    return sigprocmask(SIG_BLOCK, &full_set, old);
}

int sigxunblock(const sigset_t *saved)
{
    return sigprocmask(SIG_SETMASK, saved, nullptr);
}

int sigxclblock(sigset_t *old, int classes)
{
    if (classes == SIGX_ALL)
        return sigxblock(old);
    sigset_t set;
    sigemptyset(&set);
    for_each_member(classes, [&](int sig) {
        sigaddset(&set, sig);
        return false;
    });
    return sigprocmask(SIG_BLOCK, &set, old);
}

int sigxpending(void)
{
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    for (int sig = 1; sig <= kLastSignal; sig++)
        if (sigismember(&pending, sig) == 1)
            return 1;
    return 0;
}

int sigxclpending(int classes)
{
    if (classes == SIGX_ALL)
        return sigxpending();
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    int found = 0;
    for_each_member(classes, [&](int sig) {
        found = sigismember(&pending, sig) == 1;
        return found != 0;
    });
    return found;
}

int sigxkill(void (*handler)(int))
{
    for_each_member(kKillClasses, [&](int sig) {
        signal(sig, handler);
        return false;
    });
    return 0;
}

int sigxrset(void)
{
    if (!empty_built) {
        sigemptyset(&empty_set);
        empty_built = true;
    }
    // Ignored signals are reset too, so nothing stays ignored; the numbers
    // the system refuses (SIGKILL, SIGSTOP, those libc keeps) just fail.
    for (int sig = 1; sig <= kLastSignal; sig++)
        signal(sig, SIG_DFL);
    sigprocmask(SIG_SETMASK, &empty_set, nullptr);
    return 0;
}

} // extern "C"
