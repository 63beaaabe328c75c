// The cleanup stack and the exits that run it. The stack is process-wide and
// registers itself with atexit, so every case runs in a fresh child of a
// test process that never registers anything; handlers report through a
// pipe, which also shows what ran after the child's own checks were over.
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

#include <exception>
#include <sstream>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

int log_fd = -1;

void log_text(const std::string &s) { (void)!write(log_fd, s.data(), s.size()); }

// Handler A, B, C... : writes its letter and its word.
template <char Tag> void rec(intptr_t arg)
{
    char buf[32];
    int n = snprintf(buf, sizeof buf, "%c%ld ", Tag, static_cast<long>(arg));
    (void)!write(log_fd, buf, static_cast<size_t>(n));
}

struct Outcome {
    int code;
    std::string log;
};

// Runs body in a child with log_fd on a pipe; the child ends with body's
// result unless body exits by itself. Expectations inside the child turn
// its status into 100.
Outcome run_child(const std::function<int()> &body)
{
    int p[2];
    if (pipe(p) != 0)
        return {-1, "pipe failed"};
    int status = kt::forked([&] {
        close(p[0]);
        log_fd = p[1];
        int rc = 101;
        // Nothing may unwind out of the child into the test runner, which
        // would go on with the other tests in this process.
        try {
            rc = body();
        } catch (const std::exception &e) {
            ADD_FAILURE() << "exception in the child: " << e.what();
        }
        fflush(stdout);
        return ::testing::Test::HasFailure() ? 100 : rc;
    });
    close(p[1]);
    Outcome o{kt::code(status), kt::read_all(p[0])};
    close(p[0]);
    return o;
}

} // namespace

TEST(Cleanup, RunsNewestFirstWithEachHandlersWord)
{
    Outcome o = run_child([] {
        EXPECT_EQ(_addcleanup(rec<'A'>, 1), 0);
        EXPECT_EQ(_addcleanup(rec<'B'>, 2), 1);
        EXPECT_EQ(_addcleanup(rec<'C'>, 3), 2);
        EXPECT_EQ(_docleanup(), 0);
        log_text("| ");
        // Emptied, not reset: the registration with atexit stays and the
        // next entry is again the first.
        EXPECT_EQ(_addcleanup(rec<'D'>, -4), 0);
        return 0;
    });
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.log, "C3 B2 A1 | ");
}

TEST(Cleanup, WordsCarryPointers)
{
    static char text[] = "pointer";
    Outcome o = run_child([] {
        _addcleanup([](intptr_t arg) { log_text(reinterpret_cast<const char *>(arg)); },
                    reinterpret_cast<intptr_t>(text));
        _docleanup();
        return 0;
    });
    EXPECT_EQ(o.log, "pointer");
}

TEST(Cleanup, LevelRunsOnlyTheEntriesAtAndAboveIt)
{
    Outcome o = run_child([] {
        _addcleanup(rec<'A'>, 1);
        _addcleanup(rec<'B'>, 2);
        _addcleanup(rec<'C'>, 3);
        EXPECT_EQ(_docleanup2(1), 0);
        log_text("| ");
        // Above the top: nothing runs and the top stays where it is.
        EXPECT_EQ(_docleanup2(5), 0);
        EXPECT_EQ(_addcleanup(rec<'D'>, 4), 1);
        log_text("| ");
        _docleanup();
        return 0;
    });
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.log, "C3 B2 | | D4 A1 ");
}

// A negative level runs every entry, as level 0 does; nothing lies below 0.
class NegativeLevel : public ::testing::TestWithParam<int> {};

TEST_P(NegativeLevel, RunsEveryEntry)
{
    const int level = GetParam();
    Outcome o = run_child([level] {
        _addcleanup(rec<'A'>, 1);
        _addcleanup(rec<'B'>, 2);
        EXPECT_EQ(_docleanup2(level), 0);
        EXPECT_EQ(_addcleanup(rec<'C'>, 3), 0);
        return 0;
    });
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.log, "B2 A1 ");
}

INSTANTIATE_TEST_SUITE_P(Levels, NegativeLevel, ::testing::Values(-1, -3, INT_MIN));

TEST(Cleanup, NothingRegisteredRunsNothing)
{
    Outcome o = run_child([]() -> int {
        EXPECT_EQ(_docleanup(), 0);
        EXPECT_EQ(_docleanup2(2), 0);
        EXPECT_EQ(_docleanup2(-1), 0);
        _exitx(7);
    });
    EXPECT_EQ(o.code, 7);
    EXPECT_EQ(o.log, "");
}

TEST(Cleanup, GrowsPastTheStaticEntriesAndRunsEachOnceNewestFirst)
{
    constexpr int kCount = 1100; // past 256, 512 and 1024
    Outcome o = run_child([] {
        for (int i = 0; i < kCount; i++) {
            int index = _addcleanup(rec<'E'>, i);
            if (index != i) {
                ADD_FAILURE() << "entry " << i << " got index " << index;
                break;
            }
        }
        _docleanup();
        log_text("| ");
        return 0;
    });
    EXPECT_EQ(o.code, 0);
    std::ostringstream want;
    for (int i = kCount - 1; i >= 0; i--)
        want << 'E' << i << ' ';
    want << "| ";
    EXPECT_EQ(o.log, want.str());
}

TEST(Cleanup, FailedGrowthIsEnomemAndLeavesTheStackAsItWas)
{
    if (KT_ASAN)
        GTEST_SKIP() << "the sanitizer's allocator cannot run under a tight RLIMIT_AS";
    Outcome o = run_child([] {
        for (int i = 0; i < 256; i++)
            _addcleanup(rec<'E'>, i);
        // The address space capped at what the child already maps and the
        // heap used up: the growth to 512 entries cannot be allocated.
        std::vector<void *> hoard;
        hoard.reserve(1 << 16);
        long pages = 0;
        FILE *f = fopen("/proc/self/statm", "r");
        if (f == nullptr || fscanf(f, "%ld", &pages) != 1)
            return 2;
        fclose(f);
        struct rlimit old, tight;
        getrlimit(RLIMIT_AS, &old);
        tight = old;
        tight.rlim_cur = static_cast<rlim_t>(pages) * static_cast<rlim_t>(getpagesize());
        if (setrlimit(RLIMIT_AS, &tight) != 0)
            return 3;
        while (hoard.size() < hoard.capacity()) {
            void *p = malloc(64);
            if (p == nullptr)
                break;
            hoard.push_back(p);
        }
        const bool exhausted = hoard.size() < hoard.capacity();
        const sigset_t mask = kt::current_mask();
        errno = 0;
        int rc = _addcleanup(rec<'F'>, 0);
        int err = errno;
        const bool same = kt::same_mask(kt::current_mask(), mask);
        for (void *p : hoard)
            free(p);
        setrlimit(RLIMIT_AS, &old);
        if (!exhausted)
            return 4; // the memory could not be used up: nothing to show
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(err, ENOMEM) << strerror(err);
        EXPECT_TRUE(same) << "the mask was not restored";
        // The stack is as it was: the next entry takes the same index.
        EXPECT_EQ(_addcleanup(rec<'G'>, 256), 256);
        _docleanup();
        return 0;
    });
    if (o.code == 4)
        GTEST_SKIP() << "the heap could not be exhausted under RLIMIT_AS";
    ASSERT_EQ(o.code, 0);
    std::ostringstream want;
    want << "G256 ";
    for (int i = 255; i >= 0; i--)
        want << 'E' << i << ' ';
    EXPECT_EQ(o.log, want.str());
}

TEST(Cleanup, HandlerCallingExitxEndsWithItsStatusAndRunsTheRestOnce)
{
    // How the stack is started must not matter: the nested exit wins.
    for (int start = 0; start < 3; start++) {
        Outcome o = run_child([start] {
            _addcleanup(rec<'A'>, 1);
            _addcleanup(rec<'B'>, 2);
            _addcleanup([](intptr_t arg) {
                log_text("X ");
                _exitx(static_cast<int>(arg));
            }, 9);
            _addcleanup(rec<'C'>, 3);
            if (start == 0)
                _docleanup();
            else if (start == 1)
                exit(0);
            else
                _exitx(4);
            return 0;
        });
        EXPECT_EQ(o.code, 9) << "start " << start;
        EXPECT_EQ(o.log, "C3 X B2 A1 ") << "start " << start;
    }
}

// The C library runs the stack from its exit processing; a handler that
// ends the process with exit there must not cut the run short.
TEST(Cleanup, HandlerCallingExitDuringExitRunsTheRestOnce)
{
    const std::string probe = std::string(KAVREL_HELPERS_DIR) + "/exit_probe.d/exit_probe";
    struct Case {
        const char *how, *end;
        int status;
    };
    const Case cases[] = {
        {"exit", "exit", 7},
        {"exit", "return", 7},
        {"fail", "exit", 1},
        {"fail", "return", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("handler ends by ") + c.how + ", program by " + c.end);
        kt::ScratchDir dir;
        kt::Run r = kt::run({probe, dir.path(), c.how, c.end});
        EXPECT_EQ(kt::code(r.status), c.status) << r.err;
        EXPECT_EQ(r.out, "top mid ");
        EXPECT_EQ(kt::names_in(dir.path()), std::vector<std::string>{}) << "the temporary file stayed";
    }
}

TEST(Cleanup, ExitxSkipsStdioAndOtherExitHandlers)
{
    // exit, as a contrast, shows that the test would see the held text.
    for (bool immediate : {true, false}) {
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        Outcome o = run_child([&]() -> int {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            atexit([] { log_text("atexit "); });
            _addcleanup(rec<'A'>, 1);
            printf("held in the buffer");
            if (immediate)
                _exitx(3);
            exit(3);
        });
        close(out[1]);
        std::string printed = kt::read_all(out[0]);
        close(out[0]);
        EXPECT_EQ(o.code, 3);
        if (immediate) {
            EXPECT_EQ(printed, "");
            EXPECT_EQ(o.log, "A1 ");
        } else {
            EXPECT_EQ(printed, "held in the buffer");
            // atexit runs in reverse: the stack registered last runs first.
            EXPECT_EQ(o.log, "A1 atexit ");
        }
    }
}

TEST(Cleanup, ExitAfterDocleanupRunsNothingAgain)
{
    Outcome o = run_child([]() -> int {
        _addcleanup(rec<'A'>, 1);
        _addcleanup(rec<'B'>, 2);
        _docleanup();
        log_text("| ");
        exit(5);
    });
    EXPECT_EQ(o.code, 5);
    EXPECT_EQ(o.log, "B2 A1 | ");
}

TEST(Cleanup, EntryAddedWhileRunningRunsRightAfter)
{
    Outcome o = run_child([] {
        _addcleanup(rec<'A'>, 1);
        _addcleanup([](intptr_t) {
            log_text("R ");
            int index = _addcleanup(rec<'B'>, 2);
            EXPECT_EQ(index, 1);
        }, 0);
        _docleanup2(1);
        log_text("| ");
        _docleanup();
        return 0;
    });
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.log, "R B2 | A1 ");
}

TEST(Cleanup, NullHandlerIsEinvalAndAddsNothing)
{
    Outcome o = run_child([] {
        const sigset_t mask = kt::current_mask();
        EXPECT_FAILS(_addcleanup(nullptr, 5), EINVAL);
        EXPECT_EQ(_addcleanup(rec<'A'>, 1), 0);
        EXPECT_FAILS(_addcleanup(nullptr, 5), EINVAL);
        EXPECT_EQ(_addcleanup(rec<'B'>, 2), 1);
        EXPECT_TRUE(kt::same_mask(kt::current_mask(), mask));
        _docleanup();
        return 0;
    });
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.log, "B2 A1 ");
}

namespace {

volatile sig_atomic_t usr1_blocked_in_handler = -1;

void on_usr1(int) { log_text("S "); }

} // namespace

TEST(Cleanup, HandlersRunWithEverySignalBlockedAndTheMaskComesBack)
{
    Outcome o = run_child([] {
        signal(SIGUSR1, on_usr1);
        sigset_t only_usr2;
        sigemptyset(&only_usr2);
        sigaddset(&only_usr2, SIGUSR2);
        sigprocmask(SIG_SETMASK, &only_usr2, nullptr);

        _addcleanup(rec<'A'>, 1);
        _addcleanup([](intptr_t) {
            sigset_t now = kt::current_mask();
            usr1_blocked_in_handler = sigismember(&now, SIGUSR1);
            // Raised now, delivered only once the whole run is over.
            kill(getpid(), SIGUSR1);
            log_text("K ");
        }, 0);
        EXPECT_TRUE(kt::same_mask(kt::current_mask(), only_usr2));
        EXPECT_EQ(_docleanup(), 0);
        EXPECT_EQ(usr1_blocked_in_handler, 1);
        EXPECT_TRUE(kt::same_mask(kt::current_mask(), only_usr2));
        return 0;
    });
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.log, "K A1 S ");
}
