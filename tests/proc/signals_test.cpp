// Signal classes, the block-all bracket and its guard, pending tests, and the
// two disposition helpers. Everything that touches the mask or a disposition
// runs in a forked child; the child's own GoogleTest failures decide its
// exit status.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>

#include <initializer_list>
#include <set>
#include <string>

#include "testutil.h"
#include "../../base/guard.h"

namespace {

using SigSet = std::set<int>;

// The numbers the C library keeps for itself lie between 31 and SIGRTMIN.
bool libc_private(int sig) { return sig > 31 && sig < SIGRTMIN; }

// Turns a signal mask into an ordered set that tests can compare with ==. Only an answer of 1
// counts, so an error return of -1 is not taken for membership.
SigSet members(const sigset_t &s)
{
    SigSet out;
    for (int sig = 1; sig <= 64; sig++)
        if (sigismember(&s, sig) == 1)
            out.insert(sig);
    return out;
}

SigSet blocked() { return members(kt::current_mask()); }

// Replaces the whole mask instead of adding to it, so whatever the child inherited is gone and
// each test starts from a known state. ASSERT_EQ needs a function returning void, and a failure
// leaves only this function: the caller carries on.
void set_mask(const SigSet &sigs)
{
    sigset_t s;
    sigemptyset(&s);
    for (int sig : sigs)
        sigaddset(&s, sig);
    ASSERT_EQ(sigprocmask(SIG_SETMASK, &s, nullptr), 0);
}

// Every signal the kernel lets a process block.
SigSet blockable()
{
    // SIGKILL and SIGSTOP can never be blocked. With SIGRTMIN at 34 the library's own numbers are
    // 32 and 33, which leaves 60 of the 64.
    SigSet out;
    for (int sig = 1; sig <= 64; sig++)
        if (sig != SIGKILL && sig != SIGSTOP && !libc_private(sig))
            out.insert(sig);
    return out;
}

// The five sets spell out the expected members of each class by hand. They must stay disjoint,
// because the pending tests expect a signal to show up under one class bit and under none of the
// others.
const SigSet kTerm = {SIGTERM, SIGQUIT, SIGINT, SIGHUP};
const SigSet kPipe = {SIGPIPE, SIGXCPU, SIGXFSZ};
const SigSet kFault = {SIGFPE, SIGABRT, SIGTRAP, SIGSYS, SIGILL, SIGSEGV, SIGBUS};
const SigSet kTimer = {SIGALRM, SIGVTALRM, SIGPROF};
const SigSet kIo = {SIGIO, SIGURG};

// Duplicates merge, so the size of the result is the sum of the parts only when these do not
// overlap.
SigSet join(std::initializer_list<SigSet> parts)
{
    SigSet out;
    for (const SigSet &p : parts)
        out.insert(p.begin(), p.end());
    return out;
}

// Indexed directly by signal number, hence 65 entries for 1 to 64. The handler is installed only
// in forked children, so the parent's copy stays zero and every child starts counting from zero.
volatile sig_atomic_t caught[65];

// Does nothing but update a sig_atomic_t, as a handler may run at any point. Its address also
// serves as the mark that the disposition tests look for.
void count(int sig) { caught[sig] = caught[sig] + 1; }

} // namespace

// --- sigxclblock -----------------------------------------------------------

struct ClassCase {
    int selector;
    SigSet added; // on top of SIGUSR2, which the child blocks beforehand
};

class ClassBlock : public ::testing::TestWithParam<ClassCase> {};

// SIGUSR2 belongs to none of the five classes, so blocking it first shows whether the call keeps
// the earlier mask. For SIGX_TERM the result must be SIGUSR2 and the four members of kTerm.
TEST_P(ClassBlock, AddsExactlyTheSelectedClasses)
{
    const ClassCase &c = GetParam();
    EXPECT_EQ(kt::code(kt::forked([&] {
        set_mask({SIGUSR2});
        sigset_t old;
        // Filled beforehand so that a call which never writes to old cannot pass the comparison
        // below.
        sigfillset(&old);
        CHECK_EQ(sigxclblock(&old, c.selector), 0);
        // The mask before comes back in old, and the call adds to it.
        CHECK_EQ(members(old), SigSet{SIGUSR2});
        SigSet want = join({{SIGUSR2}, c.added});
        CHECK_EQ(blocked(), want);
        return 0;
    })), 0);
}

// 0x7ffe is 0x7fff without its lowest bit: it loses the meaning of "every signal" and kTerm as
// well, but keeps the other four classes.
INSTANTIATE_TEST_SUITE_P(
    Selectors, ClassBlock,
    ::testing::Values(
        ClassCase{0, {}},
        ClassCase{SIGX_TERM, kTerm},
        ClassCase{SIGX_PIPE, kPipe},
        ClassCase{SIGX_FAULT, kFault},
        ClassCase{SIGX_TIMER, kTimer},
        ClassCase{SIGX_IO, kIo},
        ClassCase{SIGX_TERM | SIGX_IO, join({kTerm, kIo})},
        ClassCase{0x1f, join({kTerm, kPipe, kFault, kTimer, kIo})},
        // Bits above 0x10 are ignored unless the selector is exactly 0x7fff.
        ClassCase{0x7ffe, join({kPipe, kFault, kTimer, kIo})},
        ClassCase{0x20 | SIGX_PIPE, kPipe},
        ClassCase{0x7fe0, {}},
        ClassCase{SIGX_ALL, blockable()}));

TEST(ClassBlockAll, ReachesSignalsOfNoClass)
{
    EXPECT_EQ(kt::code(kt::forked([] {
        // From an empty mask, whatever is blocked afterwards comes from the call.
        set_mask({});
        CHECK_EQ(sigxclblock(nullptr, SIGX_ALL), 0);
        SigSet now = blocked();
        for (int sig : {SIGCHLD, SIGUSR1, SIGUSR2, SIGCONT, SIGTSTP, SIGTTIN,
                        SIGTTOU, SIGWINCH, SIGPWR, SIGSTKFLT, SIGRTMIN, SIGRTMAX})
            CHECK(now.count(sig)) << "signal " << sig << " not blocked";
        return 0;
    })), 0);
}

// --- the block-all bracket -------------------------------------------------

TEST(BlockAll, BracketsNestAndDeliverAtTheOutermostRestore)
{
    EXPECT_EQ(kt::code(kt::forked([] {
        // The default action of SIGUSR1 would end the child at the outermost restore.
        signal(SIGUSR1, count);
        set_mask({SIGUSR2});
        sigset_t a, b;
        CHECK_EQ(sigxblock(&a), 0);
        const SigSet all = blocked();
        CHECK_EQ(all, blockable());
        CHECK_EQ(sigxblock(&b), 0);
        // The inner call found everything blocked already, so restoring b must change nothing.
        CHECK_EQ(members(b), all);
        kill(getpid(), SIGUSR1);
        CHECK_EQ(sigxunblock(&b), 0);
        CHECK_EQ(blocked(), all) << "the inner restore unblocked something";
        CHECK_EQ(caught[SIGUSR1], 0) << "delivered inside the outer bracket";
        // A pending signal that a mask change unblocks is delivered before the mask call returns,
        // so the count can be read right away.
        CHECK_EQ(sigxunblock(&a), 0);
        CHECK_EQ(blocked(), SigSet{SIGUSR2});
        CHECK_EQ(caught[SIGUSR1], 1);
        return 0;
    })), 0);
}

TEST(BlockAll, GuardNestsRestoresAndKeepsErrno)
{
    EXPECT_EQ(kt::code(kt::forked([] {
        set_mask({SIGUSR2});
        {
            kavrel::BlockAll outer;
            CHECK_EQ(blocked(), blockable());
            {
                kavrel::BlockAll inner;
                // Set as the last step in the scope, so only the inner guard's destructor can
                // disturb it.
                errno = EBADF;
            }
            CHECK_EQ(errno, EBADF) << "the inner guard's restore lost errno";
            CHECK_EQ(blocked(), blockable()) << "the inner guard unblocked";

            // An early restore, a second bracket, and a destructor that then
            // puts back the mask the guard first found, once.
            errno = ERANGE;
            CHECK_EQ(outer.restore(), 0);
            CHECK_EQ(errno, ERANGE);
            CHECK_EQ(blocked(), SigSet{SIGUSR2});
            // Blocks everything again, so the final mask of SIGUSR2 alone can only come from the
            // destructor.
            outer.reblock();
            CHECK_EQ(blocked(), blockable());
            errno = EINTR;
        }
        CHECK_EQ(errno, EINTR);
        CHECK_EQ(blocked(), SigSet{SIGUSR2});
        return 0;
    })), 0);
}

class Guards : public kt::Clean {};

TEST_F(Guards, FdClosesUnlessReleasedAndKeepsErrno)
{
    int kept;
    {
        kavrel::Fd fd(open("/dev/null", O_RDONLY));
        ASSERT_TRUE(fd.ok());
        kavrel::Fd gone(open("/dev/null", O_RDONLY));
        int gone_fd = gone.get();
        gone.reset();
        // This has to come before the next open, which could take the same number again and make
        // it look open.
        EXPECT_EQ(fcntl(gone_fd, F_GETFD), -1) << "reset did not close";
        kept = fd.release();
        EXPECT_FALSE(fd.ok());
        // The other two guards hold nothing by now; this one gives the end of the scope a
        // descriptor to close after errno is set.
        kavrel::Fd closing(open("/dev/null", O_RDONLY));
        errno = ENOSPC;
    }
    EXPECT_EQ(errno, ENOSPC) << "the closing guard lost errno";
    EXPECT_GE(fcntl(kept, F_GETFD), 0) << "a released descriptor was closed";
    // After release the descriptor belongs to the test, which has to close it itself.
    close(kept);
    EXPECT_EQ(kt::open_fds().count(kept), 0u);
}

// --- pending ---------------------------------------------------------------

TEST(Pending, TermSignalIsSeenByItsClassAndDeliveredAtRestore)
{
    EXPECT_EQ(kt::code(kt::forked([] {
        signal(SIGTERM, count);
        sigset_t old;
        CHECK_EQ(sigxblock(&old), 0);
        CHECK_EQ(sigxpending(), 0);
        kill(getpid(), SIGTERM);
        CHECK_EQ(sigxpending(), 1);
        CHECK_EQ(sigxclpending(SIGX_TERM), 1);
        CHECK_EQ(sigxclpending(SIGX_IO), 0);
        CHECK_EQ(sigxclpending(0x7ffe), 0) << "0x7ffe holds no SIGX_TERM";
        CHECK_EQ(sigxclpending(SIGX_ALL), 1);
        CHECK_EQ(caught[SIGTERM], 0);
        CHECK_EQ(sigxunblock(&old), 0);
        CHECK_EQ(caught[SIGTERM], 1);
        CHECK_EQ(sigxpending(), 0);
        return 0;
    })), 0);
}

TEST(Pending, SignalsOfNoClassOnlyCountForEverySignal)
{
    EXPECT_EQ(kt::code(kt::forked([] {
        sigset_t old;
        CHECK_EQ(sigxblock(&old), 0);
        // SIGRTMAX is signal 64, the last one the pending test looks at.
        for (int sig : {SIGUSR1, SIGRTMAX}) {
            // Both signals would end the child by default. They stay blocked until SIG_IGN
            // discards them, so neither is ever delivered.
            kill(getpid(), sig);
            CHECK_EQ(sigxpending(), 1) << sig;
            CHECK_EQ(sigxclpending(0x1f), 0) << sig;
            CHECK_EQ(sigxclpending(SIGX_ALL), 1) << sig;
            // Ignoring a pending signal discards it.
            signal(sig, SIG_IGN);
            CHECK_EQ(sigxpending(), 0) << sig;
            signal(sig, SIG_DFL);
        }
        return 0;
    })), 0);
}

TEST(Pending, EachMemberIsSeenByItsOwnClassOnly)
{
    const struct {
        int bit;
        const SigSet *sigs;
    } classes[] = {{SIGX_TERM, &kTerm}, {SIGX_PIPE, &kPipe}, {SIGX_FAULT, &kFault},
                   {SIGX_TIMER, &kTimer}, {SIGX_IO, &kIo}};
    EXPECT_EQ(kt::code(kt::forked([&] {
        sigset_t old;
        CHECK_EQ(sigxblock(&old), 0);
        for (const auto &c : classes) {
            for (int sig : *c.sigs) {
                // SIGURG is ignored by default, yet Linux keeps it pending while it is blocked, so
                // it can be tested like the rest.
                kill(getpid(), sig);
                CHECK_EQ(sigxclpending(c.bit), 1) << "signal " << sig;
                // 0x1f without the class's own bit asks for the other four classes at once.
                CHECK_EQ(sigxclpending(0x1f & ~c.bit), 0) << "signal " << sig;
                // 0x7fe0 selects no class, however many high bits it holds.
                CHECK_EQ(sigxclpending(0x7fe0), 0) << "signal " << sig;
                // Discards the signal, so that the next one is tested with nothing else pending.
                signal(sig, SIG_IGN);
                signal(sig, SIG_DFL);
                CHECK_EQ(sigxpending(), 0) << "signal " << sig << " still pending";
            }
        }
        return 0;
    })), 0);
}

// --- dispositions ----------------------------------------------------------

TEST(Dispositions, SigxkillTouchesExactlyItsFourteenSignals)
{
    const SigSet fourteen = join({kTerm, kPipe, kFault});
    // 4 + 3 + 7 members; an overlap between the sets would make the union smaller.
    ASSERT_EQ(fourteen.size(), 14u);
    EXPECT_EQ(kt::code(kt::forked([&] {
        CHECK_EQ(sigxkill(count), 0);
        for (int sig = 1; sig <= 64; sig++) {
            struct sigaction sa;
            // A null new action only reads the disposition. Numbers the C library refuses are
            // skipped.
            if (sigaction(sig, nullptr, &sa) != 0)
                continue;
            if (fourteen.count(sig)) {
                CHECK_EQ(sa.sa_handler, count) << "signal " << sig;
                // signal()'s semantics: the handler stays and system calls
                // it interrupts are restarted.
                CHECK(sa.sa_flags & SA_RESTART) << "signal " << sig;
                CHECK(!(sa.sa_flags & SA_RESETHAND)) << "signal " << sig;
            } else {
                CHECK(sa.sa_handler != count) << "signal " << sig;
            }
        }
        raise(SIGHUP);
        // Were the handler reset after its first run, this second SIGHUP would end the child.
        raise(SIGHUP);
        CHECK_EQ(caught[SIGHUP], 2);
        return 0;
    })), 0);
}

TEST(Dispositions, SigxrsetRestoresDefaultsAndEmptiesTheMask)
{
    EXPECT_EQ(kt::code(kt::forked([] {
        signal(SIGINT, SIG_IGN);
        signal(SIGPIPE, SIG_IGN);
        signal(SIGRTMIN + 1, SIG_IGN);
        signal(SIGUSR1, count);
        signal(SIGCHLD, count);
        sigxkill(count);
        set_mask({SIGUSR2});
        // Blocks everything on top of SIGUSR2. Merely undoing this bracket would leave SIGUSR2
        // blocked, so the empty set below shows that sigxrset clears the mask altogether.
        sigxblock(nullptr);
        CHECK_EQ(sigxrset(), 0);
        CHECK_EQ(blocked(), SigSet{});
        for (int sig = 1; sig <= 64; sig++) {
            struct sigaction sa;
            if (sigaction(sig, nullptr, &sa) != 0)
                continue;
            CHECK_EQ(sa.sa_handler, SIG_DFL) << "signal " << sig;
        }
        return 0;
    })), 0);
}
