// pspawn in the surroundings real programs give it: a second child alive at
// the same time, a SIGCHLD handler, other threads reaping or changing the
// environment, a thread's small stack, a search path with an empty entry,
// a file without "#!", a parent that dies. Each case runs in a forked child
// with a time limit, and where two ways of starting a child do one job,
// through both.
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <vector>

#include "spawntest.h"

namespace {

using namespace spawntest;

double now()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

// A child_text body under a time limit: one that hangs ends by SIGALRM,
// which shows in the report as its status.
std::string limited(unsigned seconds, const std::function<std::string()> &body)
{
    return kt::child_text([&] {
        alarm(seconds);
        return body();
    });
}

// A file the system cannot run by itself: no "#!", so it goes to the shell.
void write_script(const std::string &path, const std::string &text)
{
    kt::write_file(path, text, 0755);
}

class SpawnWorld : public kt::Clean {};

TEST_F(SpawnWorld, PipeEndsReachNoOtherChild)
{
    for (const Way &way : kWays) {
        for (bool closed : {false, true}) {
            // cat sees end of file only if no later child holds the write end,
            // also when the ends were moved off the caller's closed 0 and 1.
            std::string got = limited(10, [&] {
                if (closed) {
                    close(0);
                    close(1);
                }
                pproc cat, other;
                if (pspawn(&cat, PS_IN_PIPE | PS_OUT_PIPE | way.flags, "cat", "cat", kNil) != 0 ||
                    pspawn(&other, way.flags, "sleep", "sleep", "30", kNil) != 0)
                    return std::string("pspawn failed");
                fputs("one\n", cat.in);
                double t0 = now();
                Result r = finish(cat);
                bool quick = now() - t0 < 5;
                kill(other.pid, SIGKILL);
                finish(other);
                return r.out + (quick ? "in time" : "late");
            });
            EXPECT_EQ(got, "one\nin time") << way.name << (closed ? ", 0 and 1 closed" : "");

            // A pipeline: the caller feeds the first cat, whose output is the
            // second's input; both end once the caller closes its end.
            got = limited(10, [&] {
                pproc first, second;
                if (pspawn(&first, PS_IN_PIPE | PS_OUT_PIPE | way.flags, "cat", "cat", kNil) != 0)
                    return std::string("pspawn failed");
                stdfds fds = {fileno(first.out), -1, -1};
                if (pspawn(&second, PS_IN_FD | PS_OUT_PIPE | way.flags, &fds, "cat", "cat", kNil) != 0)
                    return std::string("pspawn failed");
                fclose(first.out);
                first.out = nullptr;
                fputs("through both\n", first.in);
                Result a = finish(first);
                Result b = finish(second);
                return b.out + std::to_string(a.status) + std::to_string(b.status);
            });
            EXPECT_EQ(got, "through both\n00") << way.name << (closed ? ", 0 and 1 closed" : "");
        }
    }
}

volatile sig_atomic_t sigchld_count = 0;

void count_sigchld(int) { sigchld_count = sigchld_count + 1; }

// Children that fail before or as their program starts: a name found
// nowhere, and a file without "#!" that the shell runs.
struct Failing {
    const char *name;
    const char *program; // in the case's folder unless found on PATH
    int status;
};
const Failing kFailing[] = {
    {"name found nowhere", "kavrel-no-such-program", 69},
    {"file without #!", "script", 3},
};

TEST_F(SpawnWorld, OneChildAndOneSigchldPerCall)
{
    kt::ScratchDir dir;
    write_script(dir / "script", "exit 3\n");
    for (const Way &way : kWays)
        for (const Failing &c : kFailing) {
            std::string got = limited(20, [&] {
                setenv("PATH", (dir.path() + ":/usr/bin:/bin").c_str(), 1);
                struct sigaction sa = {};
                sa.sa_handler = count_sigchld;
                sigaction(SIGCHLD, &sa, nullptr);
                pproc p;
                if (pspawn(&p, PS_ERR_PIPE | way.flags, c.program, "x", kNil) != 0)
                    return std::string("pspawn failed");
                Result r = finish(p);
                // The SIGCHLD of the reaped child has been delivered by now:
                // it was raised before the child could be reaped.
                std::string s = "status " + std::to_string(r.status) + " signals " +
                                std::to_string(sigchld_count);
                errno = 0;
                if (waitpid(-1, nullptr, WNOHANG) != -1 || errno != ECHILD)
                    s += " [another child]";
                return s;
            });
            EXPECT_EQ(got, "status " + std::to_string(c.status) + " signals 1")
                << way.name << ": " << c.name;
        }
}

pid_t handler_reaped = -1;
int handler_status = -1;

// Reaps one child per signal, as many handlers do.
void reap_one(int)
{
    int st;
    pid_t pid = wait(&st);
    if (pid > 0) {
        handler_reaped = pid;
        handler_status = kt::code(st);
    }
}

TEST_F(SpawnWorld, HandlerThatReapsWithWaitDoesNotHoldTheCall)
{
    // A signal of a child that ended inside the call would make the
    // handler wait, when the mask is restored, for the real child.
    kt::ScratchDir dir;
    write_script(dir / "sleeper", "sleep 2; exit 4\n");
    for (const Way &way : kWays) {
        std::string got = limited(20, [&] {
            setenv("PATH", (dir.path() + ":/usr/bin:/bin").c_str(), 1);
            struct sigaction sa = {};
            sa.sa_handler = reap_one;
            sigaction(SIGCHLD, &sa, nullptr);
            pproc p;
            double t0 = now();
            if (pspawn(&p, way.flags, "sleeper", "sleeper", kNil) != 0)
                return std::string("pspawn failed");
            double took = now() - t0;
            sigset_t chld, old;
            sigemptyset(&chld);
            sigaddset(&chld, SIGCHLD);
            sigprocmask(SIG_BLOCK, &chld, &old);
            while (handler_reaped < 0)
                sigsuspend(&old);
            return std::string(took < 1 ? "quick" : "held ") +
                   (handler_reaped == p.pid ? " the child" : " another") + " status " +
                   std::to_string(handler_status);
        });
        EXPECT_EQ(got, "quick the child status 4") << way.name;
    }
}

// What a thread that reaps any child saw: every pid it reaped.
struct Reaper {
    std::atomic<bool> stop{false};
    std::atomic<int> count{0};
    pid_t pids[4096];
};

void *reap_any(void *arg)
{
    Reaper &r = *static_cast<Reaper *>(arg);
    while (!r.stop) {
        int st;
        pid_t pid = waitpid(-1, &st, WNOHANG);
        if (pid > 0 && r.count < 4096)
            r.pids[r.count++] = pid;
    }
    return nullptr;
}

TEST_F(SpawnWorld, ThreadReapingAnyChildFindsOnlyReportedOnes)
{
    for (const Way &way : kWays) {
        std::string got = limited(60, [&] {
            setenv("PATH", "/usr/bin:/bin", 1);
            static Reaper reaper;
            reaper.count = 0;
            pthread_t t;
            if (pthread_create(&t, nullptr, reap_any, &reaper) != 0)
                return std::string("pthread_create failed");
            const int kSpawns = 300;
            std::set<pid_t> reported;
            for (int i = 0; i < kSpawns; i++) {
                pproc p;
                if (pspawn(&p, way.flags, "kavrel-no-such-program", "x", kNil) != 0)
                    break;
                reported.insert(p.pid);
            }
            for (double end = now() + 20; reaper.count < kSpawns && now() < end;)
                usleep(1000);
            reaper.stop = true;
            pthread_join(t, nullptr);
            int strangers = 0;
            for (int i = 0; i < reaper.count; i++)
                strangers += reported.count(reaper.pids[i]) == 0;
            return std::to_string(reported.size()) + " reported, " + std::to_string(reaper.count) +
                   " reaped, " + std::to_string(strangers) + " not reported";
        });
        EXPECT_EQ(got, "300 reported, 300 reaped, 0 not reported") << way.name;
    }
}

TEST_F(SpawnWorld, FileWithoutInterpreterLineRunsThroughTheShell)
{
    // As execvp does: "/bin/sh", the file's path, the arguments after 0.
    kt::ScratchDir dir;
    write_script(dir / "plain", "echo \"$0|$1|$2|$#\"\n");
    const std::string path = dir / "plain";
    for (const Way &way : kWays)
        for (const std::string &program : {std::string("plain"), path}) {
            std::string got = limited(20, [&] {
                setenv("PATH", ("/nonexistent-kavrel:" + dir.path()).c_str(), 1);
                pproc p;
                if (pspawn(&p, PS_OUT_PIPE | way.flags, program.c_str(), "zero", "a b", "c", kNil) !=
                    0)
                    return std::string("pspawn failed");
                Result r = finish(p);
                return r.out + std::to_string(r.status);
            });
            EXPECT_EQ(got, path + "|a b|c|2\n0") << way.name << ": " << program;
        }
}

TEST_F(SpawnWorld, SearchPathAsExecvpHasIt)
{
    kt::ScratchDir dir;
    mkdir((dir / "work").c_str(), 0755);
    mkdir((dir / "bin").c_str(), 0755);
    mkdir((dir / "denied").c_str(), 0755);
    write_script(dir / "work/kavrel-which", "#!/bin/sh\necho work\n");
    write_script(dir / "bin/kavrel-which", "#!/bin/sh\necho bin\n");
    kt::write_file(dir / "denied/kavrel-which", "#!/bin/sh\necho denied\n", 0644);
    struct Case {
        std::string path;
        std::string runs; // the output, or how the child failed
    };
    const std::string bin = dir / "bin", denied = dir / "denied";
    const Case cases[] = {
        // An empty entry stands for the working folder.
        {":" + bin, "work\n"},
        {bin + ":", "bin\n"},
        {"/nonexistent-kavrel::" + bin, "work\n"},
        // A file it may not run is passed over, and named when nothing else
        // is found.
        {denied + ":" + bin, "bin\n"},
        {denied + ":/nonexistent-kavrel", "status 71 execvp(kavrel-which) failed with " +
                                              std::to_string(EACCES) + "\n"},
        // An element of PATH_MAX bytes or more makes no path the system
        // takes: it is passed over, not the end of the search.
        {"/" + std::string(PATH_MAX - 1, 'x') + ":" + bin, "bin\n"},
    };
    for (const Way &way : kWays)
        for (const Case &c : cases) {
            std::string got = limited(20, [&] {
                if (chdir((dir / "work").c_str()) != 0)
                    return std::string("chdir failed");
                setenv("PATH", c.path.c_str(), 1);
                pproc p;
                if (pspawn(&p, PS_OUT_PIPE | PS_ERR_PIPE | way.flags, "kavrel-which", "kavrel-which",
                           kNil) != 0)
                    return std::string("pspawn failed");
                std::string err = kt::read_all(fileno(p.err));
                Result r = finish(p);
                return r.status == 0 ? r.out : "status " + std::to_string(r.status) + " " + err;
            });
            std::string shown = c.path.size() <= 80 ? c.path
                                : c.path.substr(0, 40) + "... (" + std::to_string(c.path.size()) + " bytes)";
            EXPECT_EQ(got, c.runs) << way.name << ": PATH=" << shown;
        }
}

// The process's environment, for as long as it lives: by default 20,000
// variables V0=1 ... V19999=1 and a PATH, some 80 KB of vector that no call
// may copy onto a small stack.
class LargeEnvironment {
public:
    explicit LargeEnvironment(int variables = 20000)
    {
        for (int i = 0; i < variables; i++)
            text_.push_back("V" + std::to_string(i) + "=1");
        for (std::string &t : text_)
            env_.push_back(t.data());
        env_.push_back(const_cast<char *>("PATH=/usr/bin:/bin"));
        env_.push_back(nullptr);
        environ = env_.data();
    }
    ~LargeEnvironment() { environ = nullptr; }
    LargeEnvironment(const LargeEnvironment &) = delete;
    LargeEnvironment &operator=(const LargeEnvironment &) = delete;

private:
    std::vector<std::string> text_;
    std::vector<char *> env_;
};

// Arranges that this process's next mapping of one page lies directly
// below a page nobody may touch, so that a write past its end stops the
// process at once. Each new mapping takes the highest gap that fits: a page
// is mapped at a time (filling any one-page hole on the way) until one
// lands right below the last, and that one is given back for the next
// mapping to take.
bool guard_above_next_page()
{
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    auto map_page = [&] {
        void *p = mmap(nullptr, page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        return p == MAP_FAILED ? nullptr : static_cast<char *>(p);
    };
    char *guard = map_page();
    for (int i = 0; guard != nullptr && i < 1000; i++) {
        char *probe = map_page();
        if (probe == nullptr)
            return false;
        if (probe + page == guard)
            return munmap(probe, page) == 0;
        guard = probe;
    }
    return false;
}

// With PS_POSIX and no LANG the copy of the environment holds every entry,
// the LANG added and the closing null. With one entry fewer than a page of
// pointers, that is one pointer more than the page: a copy one pointer
// short would write its null into the guard page above it.
TEST_F(SpawnWorld, PosixCopyOneEntryPastAPage)
{
    const int entries = static_cast<int>(sysconf(_SC_PAGESIZE) / sizeof(char *)) - 1;
    for (const Way &way : kWays) {
        std::string got = limited(20, [&] {
            LargeEnvironment env(entries - 1); // and PATH
            if (!guard_above_next_page())
                return std::string("no guard page");
            pproc p;
            if (pspawn(&p, PS_POSIX | PS_OUT_PIPE | way.flags, "sh", "sh", "-c", "echo $LANG", kNil) != 0)
                return std::string("pspawn failed");
            Result r = finish(p);
            return r.out + std::to_string(r.status);
        });
        EXPECT_EQ(got, "POSIX\n0") << way.name;
    }
}

TEST_F(SpawnWorld, LargeCallsGiveTheirMemoryBack)
{
    // Each call maps some 80 KB for its copy of the environment.
    std::string got = limited(30, [] {
        LargeEnvironment large;
        auto vm_size = [] {
            std::string status = kt::read_file("/proc/self/status");
            size_t at = status.find("VmSize:");
            return at == std::string::npos ? -1L : atol(status.c_str() + at + 7);
        };
        // A leak grows the mapping by the same amount in each half of the
        // rounds; the sanitizers' runtime grows it now and then by a step of
        // its own, which lands in one half only.
        long marks[2] = {0, 0};
        for (int round = 0; round < 41; round++) {
            if (round % 20 == 1)
                marks[round / 20] = vm_size(); // after the first call's lasting allocations
            pproc p;
            if (pspawn(&p, PS_POSIX | kWays[round % 2].flags, "true", "true", kNil) != 0)
                return std::string("pspawn failed");
            finish(p);
        }
        long grown = std::min(marks[1] - marks[0], vm_size() - marks[1]);
        return grown < 256 ? std::string("given back") : "grew by " + std::to_string(grown) + " kB";
    });
    EXPECT_EQ(got, "given back");
}

// The calls of a thread with a small stack: a long command line and a
// large environment, whose copies do not fit there.
struct SmallStackCall {
    int flags;
    std::string line;
    Result r;
    int rc = -1;
    int err = 0;
};

void *call_on_small_stack(void *arg)
{
    SmallStackCall &c = *static_cast<SmallStackCall *>(arg);
    pproc p;
    c.rc = pspawn(&p, PS_OUT_PIPE | PS_CMDLINE | c.flags, kNil, c.line.c_str());
    c.err = errno;
    if (c.rc == 0)
        c.r = finish(p);
    return nullptr;
}

TEST_F(SpawnWorld, ThreadWithSmallStackSpawnsLargeCalls)
{
    // 12,000 words in 24 KB: the copy and its vector need 72 KB.
    std::string words = "echo";
    for (int i = 0; i < 12000; i++)
        words += " x";
    struct Case {
        const char *name;
        int flags;
        std::string line;
        std::string expect;
    };
    const Case cases[] = {
        {"long command line", 0, words, words.substr(5) + "\n"},
        {"20,000 variables under PS_POSIX", PS_POSIX, "printenv LANG V19999", "POSIX\n1\n"},
    };
    for (const Way &way : kWays)
        for (const Case &c : cases) {
            std::string got = limited(30, [&] {
                LargeEnvironment large;
                SmallStackCall call;
                call.flags = c.flags | way.flags;
                call.line = c.line;
                pthread_attr_t attr;
                pthread_attr_init(&attr);
                pthread_attr_setstacksize(&attr, 64 * 1024);
                pthread_t t;
                if (pthread_create(&t, &attr, call_on_small_stack, &call) != 0)
                    return std::string("pthread_create failed");
                pthread_join(t, nullptr);
                if (call.rc != 0)
                    return std::string("pspawn: ") + strerror(call.err);
                const std::string &out = call.r.out;
                return (out == c.expect ? std::string("output as expected")
                                        : std::to_string(out.size()) + " bytes: " + out.substr(0, 40)) +
                       ", status " + std::to_string(call.r.status);
            });
            EXPECT_EQ(got, "output as expected, status 0") << way.name << ": " << c.name;
        }
}

std::atomic<bool> churn_stop{false};

// Holds the C library's environment lock most of the time. Only the value
// of a variable already there changes, a pointer replaced in place, so that
// the caller's own reads of the environment stay sound meanwhile.
void *churn_environment(void *)
{
    while (!churn_stop) {
        setenv("KAVREL_CHURN", "one", 1);
        setenv("KAVREL_CHURN", "two", 1);
    }
    return nullptr;
}

TEST_F(SpawnWorld, ForkedChildTakesNoLockAnotherThreadHolds)
{
    // Another thread changes the environment all the time: a forked child
    // that called setenv or unsetenv would hang on the lock it was copied
    // with. The function child reads its environment without either.
    std::string got = limited(60, [] {
        setenv("LD_ASSUME_KERNEL", "3.2", 1);
        setenv("PATH", "/usr/bin:/bin", 1);
        setenv("KAVREL_CHURN", "zero", 1);
        pthread_t t;
        if (pthread_create(&t, nullptr, churn_environment, nullptr) != 0)
            return std::string("pthread_create failed");
        int hung = 0, other = 0;
        for (int i = 0; i < 200; i++) {
            pproc p;
            if (pspawn(&p, PS_DROPUID | PS_POSIX, "true", "true", kNil) != 0)
                return std::string("pspawn failed");
            // A child still running after 2 s hangs.
            int st = 0;
            pid_t done = 0;
            for (double end = now() + 2; (done = waitpid(p.pid, &st, WNOHANG)) == 0 && now() < end;)
                usleep(200);
            if (done == 0) {
                hung++;
                kill(p.pid, SIGKILL);
                waitpid(p.pid, &st, 0);
                break;
            } else if (kt::code(st) != 0) {
                other++;
            }
        }
        churn_stop = true;
        pthread_join(t, nullptr);
        return std::to_string(hung) + " hung, " + std::to_string(other) + " failed";
    });
    EXPECT_EQ(got, "0 hung, 0 failed");
}

// A caller that starts a child and then dies at once, round after round:
// how the first child that did not end by SIGTERM within `wait` seconds
// ended, or "SIGTERM" when all did. The test's process is the subreaper,
// so each orphaned child comes back to it and its end can be seen.
std::string after_caller_died(int flags, int rounds, double wait)
{
    return limited(60, [&] {
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        for (int i = 0; i < rounds; i++) {
            kt::Pipe pids;
            pid_t caller = fork();
            if (caller == 0) {
                pproc p;
                if (pspawn(&p, flags, "sleep", "sleep", "30", kNil) != 0)
                    _exit(1);
                (void)!write(pids.w, &p.pid, sizeof p.pid);
                _exit(0);
            }
            pid_t child = -1;
            pids.close_w();
            bool got = pids.get(&child, sizeof child);
            waitpid(caller, nullptr, 0);
            if (!got)
                return std::string("no child");
            int st = 0;
            pid_t done = 0;
            for (double end = now() + wait; (done = waitpid(child, &st, WNOHANG)) == 0 && now() < end;)
                usleep(1000);
            if (done == 0) {
                kill(child, SIGKILL);
                waitpid(child, nullptr, 0);
                return std::string("alive");
            }
            if (!WIFSIGNALED(st) || WTERMSIG(st) != SIGTERM)
                return "status " + std::to_string(kt::code(st));
        }
        return std::string("SIGTERM");
    });
}

TEST_F(SpawnWorld, ParentDeathSignalEndsTheChildWithItsCaller)
{
    for (const Way &way : kWays) {
        // Many rounds: the forked child may set the signal up before or
        // after its caller is gone, and must end either way.
        EXPECT_EQ(after_caller_died(PS_PDEATHSIG | way.flags, 20, 3), "SIGTERM") << way.name;
        EXPECT_EQ(after_caller_died(way.flags, 1, 0.3), "alive") << way.name << ", no flag";
    }
}

TEST_F(SpawnWorld, ParentDeathSignalSurvivesTheUserIdSwitch)
{
    // Giving up an id clears the kernel's setting: it must come after.
    if (getuid() != 0)
        GTEST_SKIP() << "needs root: the caller runs with real user id 65534";
    std::string got = limited(60, [] {
        if (setreuid(65534, 0) != 0)
            return std::string("setreuid: ") + strerror(errno);
        return after_caller_died(PS_PDEATHSIG | PS_DROPUID, 1, 3);
    });
    EXPECT_EQ(got, "SIGTERM");
}

} // namespace
