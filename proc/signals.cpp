// Signal classes and masks.
#include <signal.h>

#include <bit>

#include "kavrel.h"
#include "base/sigclasses.h"

namespace {

using kavrel::for_each_member;
using kavrel::kKillClasses;
using kavrel::kLastSignal;

// The two masks, made at compile time: no handler can find one half
// built. Every signal is what sigfillset gives: all but the two the C
// library keeps for its threads (its sigprocmask would drop them anyway).
struct Words {
    unsigned long w[sizeof(sigset_t) / sizeof(unsigned long)];
};
constexpr int kWordBits = 8 * sizeof(unsigned long);
constexpr Words every_signal()
{
    Words x{};
    for (int sig = 1; sig <= kLastSignal; sig++)
        if (sig != __SIGRTMIN && sig != __SIGRTMIN + 1)
            x.w[(sig - 1) / kWordBits] |= 1ul << ((sig - 1) % kWordBits);
    return x;
}
constinit const sigset_t kEverySignal = std::bit_cast<sigset_t>(every_signal());
constinit const sigset_t kNoSignal = std::bit_cast<sigset_t>(Words{});

} // namespace

extern "C" {

int sigxblock(sigset_t *old)
{
    return sigprocmask(SIG_BLOCK, &kEverySignal, old);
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
    // Ignored signals are reset too, so nothing stays ignored; the numbers
    // the system refuses (SIGKILL, SIGSTOP, those libc keeps) just fail.
    for (int sig = 1; sig <= kLastSignal; sig++)
        signal(sig, SIG_DFL);
    sigprocmask(SIG_SETMASK, &kNoSignal, nullptr);
    return 0;
}

} // extern "C"
