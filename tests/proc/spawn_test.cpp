// pspawn with real programs as the children: cat, sh, env and a probe that
// lists the descriptors it was started with.
#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <sstream>

#include "spawntest.h"

// Failure injection for the calls that no resource limit makes fail
// reliably here: fdopen needs no descriptor, and root is not held to
// RLIMIT_NPROC. The library's calls resolve to these definitions first.
namespace inject {
int fdopen_fails_at = 0; // the n-th fdopen from now fails; 0: none
bool fork_fails = false; // the next fork or clone fails
} // namespace inject

extern "C" FILE *fdopen(int fd, const char *mode) noexcept
{
    using Fn = FILE *(*)(int, const char *);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "fdopen"));
    if (inject::fdopen_fails_at > 0 && --inject::fdopen_fails_at == 0) {
        errno = ENOMEM;
        return nullptr;
    }
    return real(fd, mode);
}

extern "C" pid_t fork(void) noexcept
{
    using Fn = pid_t (*)(void);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "fork"));
    if (inject::fork_fails) {
        inject::fork_fails = false;
        errno = EAGAIN;
        return -1;
    }
    return real();
}

extern "C" int clone(int (*fn)(void *), void *stack, int flags, void *arg, ...) noexcept
{
    using Fn = int (*)(int (*)(void *), void *, int, void *, ...);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "clone"));
    if (inject::fork_fails) {
        inject::fork_fails = false;
        errno = EAGAIN;
        return -1;
    }
    va_list ap;
    va_start(ap, arg);
    void *ptid = va_arg(ap, void *), *tls = va_arg(ap, void *), *ctid = va_arg(ap, void *);
    va_end(ap);
    return real(fn, stack, flags, arg, ptid, tls, ctid);
}

namespace {

using namespace spawntest;

const std::string kProbe = std::string(KAVREL_HELPERS_DIR) + "/spawn_probe.d/spawn_probe";

std::string nul_to_bar(std::string s)
{
    std::replace(s.begin(), s.end(), '\0', '|');
    return s;
}

std::string ident(const struct stat &st)
{
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

std::string ident_of(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? ident(st) : "none";
}

std::string ident_of(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 ? ident(st) : "none";
}

std::string fail_line(const std::string &name, int err)
{
    return "execvp(" + name + ") failed with " + std::to_string(err) + "\n";
}

// Copies the file it is given to standard output: a function child that
// shows what a program of the same child would see.
int copy_to_stdout(void *path)
{
    int fd = open(static_cast<const char *>(path), O_RDONLY);
    char buf[4096];
    for (ssize_t n; fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0;)
        if (write(1, buf, (size_t)n) != n)
            return 1;
    return fd >= 0 ? 0 : 1;
}

// Every way a child can be made, the function child included, each
// reading a file of its own /proc onto a pipe.
const Way kReaders[] = {kWays[0], kWays[1], {"function", PS_FUNC, Made::kForked}};

int spawn_reader(pproc *p, int flags, const char *path)
{
    if (flags & PS_FUNC)
        return pspawn(p, PS_OUT_PIPE | flags, copy_to_stdout, const_cast<char *>(path));
    return pspawn(p, PS_OUT_PIPE | flags, "cat", "cat", path, kNil);
}

class Spawn : public kt::Clean {};

// Each row of the tables takes the way it is named for: the tests that run
// through them would otherwise pass with one way standing in for the other.
TEST_F(Spawn, EachWayRowTakesItsWay)
{
    for (const Way &way : kReaders) {
        Made made = made_by([&] {
            pproc p;
            if (spawn_reader(&p, way.flags, "/proc/self/stat") == 0)
                spawntest::finish(p);
        });
        EXPECT_STREQ(made_name(made), made_name(way.made)) << way.name;
    }
}

TEST_F(Spawn, ContradictoryFlagsAreRefusedWithTheRecordUntouched)
{
    const int cases[] = {
        PS_IN_FD | PS_IN_PIPE,
        PS_OUT_FD | PS_OUT_PIPE,
        PS_ERR_FD | PS_ERR_PIPE,
        PS_CMDLINE | PS_ARGV,
        PS_IN_FD | PS_IN_PIPE | PS_SETSID,
        PS_ERR_FD | PS_ERR_PIPE | PS_FUNC | 0x0400,
        PS_CMDLINE | PS_ARGV | PS_OUT_PIPE,
        0x3fff,
    };
    for (int flags : cases) {
        FILE *mark = reinterpret_cast<FILE *>(0x1234);
        pproc rec = {4321, mark, mark, mark};
        stdfds fds = {0, 1, 2};
        EXPECT_FAILS(pspawn(&rec, flags, &fds, "true", "true", kNil), EINVAL);
        EXPECT_EQ(rec.pid, 4321) << std::hex << flags;
        EXPECT_TRUE(rec.in == mark && rec.out == mark && rec.err == mark) << std::hex << flags;
    }
    errno = 0;
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "a child was started";
    EXPECT_EQ(errno, ECHILD);
}

char arg_cat[] = "cat", arg_cmdline[] = "/proc/self/cmdline", arg_zero[] = "zero";

TEST_F(Spawn, CallingFormsGiveTheProgramItsArguments)
{
    static char *const vec[] = {arg_cat, arg_cmdline, nullptr};
    static char *const vec_zero[] = {arg_zero, arg_cmdline, nullptr};
    struct Form {
        const char *name;
        std::function<int(pproc *)> call;
        const char *argv; // the child's argument vector, each one ended by "|"
    };
    const Form forms[] = {
        {"list",
         [](pproc *p) { return pspawn(p, PS_OUT_PIPE, "cat", "zero", "/proc/self/cmdline", kNil); },
         "zero|/proc/self/cmdline|"},
        {"list, element 0 names the program",
         [](pproc *p) { return pspawn(p, PS_OUT_PIPE, kNil, "cat", "/proc/self/cmdline", kNil); },
         "cat|/proc/self/cmdline|"},
        {"list, unknown bits",
         [](pproc *p) {
             return pspawn(p, PS_OUT_PIPE | 0x0400 | 0x10000, "cat", "cat", "/proc/self/cmdline", kNil);
         },
         "cat|/proc/self/cmdline|"},
        {"vector", [](pproc *p) { return pspawn(p, PS_OUT_PIPE | PS_ARGV, kNil, vec); },
         "cat|/proc/self/cmdline|"},
        {"vector, program named apart",
         [](pproc *p) { return pspawn(p, PS_OUT_PIPE | PS_ARGV, "cat", vec_zero); },
         "zero|/proc/self/cmdline|"},
        {"command line, white space around and between",
         [](pproc *p) {
             return pspawn(p, PS_OUT_PIPE | PS_CMDLINE, kNil, " \t cat \n\v\f /proc/self/cmdline\r  ");
         },
         "cat|/proc/self/cmdline|"},
        {"command line, program named apart",
         [](pproc *p) { return pspawn(p, PS_OUT_PIPE | PS_CMDLINE, "cat", "zero /proc/self/cmdline"); },
         "zero|/proc/self/cmdline|"},
        // cat prints its own arguments first, then fails on the odd names.
        {"command line, no quoting or escaping",
         [](pproc *p) {
             return pspawn(p, PS_OUT_PIPE | PS_CMDLINE, kNil, "cat /proc/self/cmdline \"a  b\" c\\ d");
         },
         "cat|/proc/self/cmdline|\"a|b\"|c\\|d|"},
    };
    for (const Form &f : forms) {
        pproc p;
        ASSERT_EQ(f.call(&p), 0) << f.name << ": " << strerror(errno);
        EXPECT_GT(p.pid, 0) << f.name;
        EXPECT_TRUE(p.in == nullptr && p.err == nullptr) << f.name;
        EXPECT_EQ(nul_to_bar(finish(p).out), f.argv) << f.name;
    }
}

TEST_F(Spawn, NothingRunsWhenNoProgramIsNamed)
{
    static char *const empty[] = {nullptr};
    struct Case {
        const char *name;
        std::function<int(pproc *)> call;
        const char *shown; // the name in the message
    };
    const int cmd = PS_ERR_PIPE | PS_CMDLINE, vector = PS_ERR_PIPE | PS_ARGV;
    const Case cases[] = {
        {"empty command line", [&](pproc *p) { return pspawn(p, cmd, kNil, ""); }, ""},
        {"white space only", [&](pproc *p) { return pspawn(p, cmd, kNil, " \t\n "); }, ""},
        {"empty vector", [&](pproc *p) { return pspawn(p, vector, kNil, empty); }, ""},
        {"list with null element 0", [&](pproc *p) { return pspawn(p, PS_ERR_PIPE, kNil, kNil); }, ""},
        // A program is not started with no argument 0 at all either.
        {"program with an empty vector", [&](pproc *p) { return pspawn(p, vector, "cat", empty); }, "cat"},
        {"program with an empty command line", [&](pproc *p) { return pspawn(p, cmd, "cat", "  "); },
         "cat"},
    };
    for (const Case &c : cases) {
        pproc p;
        ASSERT_EQ(c.call(&p), 0) << c.name;
        Result r = finish(p);
        EXPECT_EQ(r.status, 71) << c.name;
        EXPECT_EQ(r.err, fail_line(c.shown, EINVAL)) << c.name;
    }
}

TEST_F(Spawn, ExecFailuresReportedOnStandardError)
{
    kt::ScratchDir dir;
    struct Case {
        std::string program;
        int status, err;
    };
    const Case cases[] = {
        {"spawn_probe", 69, ENOENT}, // exists, but not on PATH
        {"kavrel-no-such-program", 69, ENOENT},
        {"/nonexistent-dir/cat", 69, ENOENT},
        {dir.path(), 71, EACCES}, // a directory
    };
    for (const Case &c : cases) {
        // A PATH of known directories: an element this user may not search
        // would turn "not found" into EACCES.
        std::string got = kt::child_text([&] {
            setenv("PATH", "/usr/bin:/bin", 1);
            pproc p;
            if (pspawn(&p, PS_ERR_PIPE, c.program.c_str(), "x", kNil) != 0 || p.pid <= 0)
                return std::string("pspawn failed");
            Result r = finish(p);
            return "status " + std::to_string(r.status) + " " + r.err;
        });
        EXPECT_EQ(got, "status " + std::to_string(c.status) + " " + fail_line(c.program, c.err));
    }
}

// Copies standard input to standard output until the end of the input.
int copy_input(void *)
{
    char buf[256];
    for (ssize_t n; (n = read(0, buf, sizeof buf)) > 0;)
        if (write(1, buf, static_cast<size_t>(n)) != n)
            return 1;
    return 0;
}

// A child of every way with a pipe on its standard input sees the end of
// its input once the caller closes its end: no copy of that end may stay
// in the child, the forked one's copy of the caller's stream included.
TEST_F(Spawn, EveryChildSeesTheEndOfItsInputPipe)
{
    for (const Way &way : kReaders) {
        int st = kt::forked([&] {
            pproc p;
            int flags = PS_IN_PIPE | PS_OUT_PIPE | way.flags;
            int rc = (way.flags & PS_FUNC) ? pspawn(&p, flags, copy_input, (void *)nullptr)
                                           : pspawn(&p, flags, "cat", "cat", kNil);
            CHECK_EQ(rc, 0);
            CHECK(fputs("through the pipe", p.in) >= 0);
            Result r = finish(p);
            CHECK_EQ(r.out, std::string("through the pipe"));
            CHECK_EQ(r.status, 0);
            return 0;
        }, 10);
        EXPECT_NE(st, -1) << way.name << ": the child never saw the end of its input";
        EXPECT_EQ(kt::code(st), 0) << way.name;
    }
}

TEST_F(Spawn, PipeIntoAndOutOfCat)
{
    pproc p;
    ASSERT_EQ(pspawn(&p, PS_IN_PIPE | PS_OUT_PIPE, "cat", "cat", kNil), 0);
    ASSERT_NE(p.in, nullptr);
    ASSERT_NE(p.out, nullptr);
    EXPECT_EQ(p.err, nullptr);
    fputs("one\ntwo\n", p.in);
    // cat sees end of file only if no copy of the write end is left open,
    // the child's own included.
    fclose(p.in);
    p.in = nullptr;
    Result r = finish(p);
    EXPECT_EQ(r.out, "one\ntwo\n");
    EXPECT_EQ(r.status, 0);
}

TEST_F(Spawn, PipesFromStandardOutputAndError)
{
    pproc p;
    ASSERT_EQ(pspawn(&p, PS_OUT_PIPE | PS_ERR_PIPE, "sh", "sh", "-c",
                     "echo to-out; echo to-err >&2; read x || echo stdin-empty; exit 3", kNil),
              0);
    EXPECT_EQ(p.in, nullptr);
    Result r = finish(p);
    EXPECT_EQ(r.out, "to-out\nstdin-empty\n");
    EXPECT_EQ(r.err, "to-err\n");
    EXPECT_EQ(r.status, 3);
}

// The probe in a child whose standard descriptors are three files of their
// own, so that every slot's origin can be told apart.
struct FdCase {
    const char *name;
    int flags;
    char in, out, err; // 'A', 'B': files opened for the call; '0' to '2'; '.': none
    const char *closed; // the caller's standard descriptors closed first
    const char *expect; // what the program's 0, 1 and 2 are
};

std::string probe_fds(const kt::ScratchDir &dir, const FdCase &c, int way)
{
    return kt::child_text([&]() -> std::string {
        std::map<std::string, std::string> names;
        const char *std_names[] = {"I", "O", "E"};
        for (int fd = 0; fd < 3; fd++) {
            std::string path = dir / std_names[fd];
            int f = open(path.c_str(), O_RDWR | O_CREAT, 0644);
            dup2(f, fd);
            close(f);
            names[ident_of(path)] = std_names[fd];
        }
        int a = open((dir / "A").c_str(), O_RDWR | O_CREAT, 0644);
        int b = open((dir / "B").c_str(), O_RDWR | O_CREAT, 0644);
        names[ident_of(dir / "A")] = "A";
        names[ident_of(dir / "B")] = "B";
        names[ident_of("/dev/null")] = "N";
        for (const char *n = c.closed; *n != '\0'; n++)
            close(*n - '0');
        auto given = [&](char ch) {
            return ch == 'A' ? a : ch == 'B' ? b : ch == '.' ? -1 : ch - '0';
        };
        stdfds fds = {given(c.in), given(c.out), given(c.err)};

        // What the program should inherit besides 0, 1 and 2: all that is
        // open here and not closed on exec, less the descriptors given.
        std::set<int> expected_rest;
        for (int fd : kt::open_fds())
            if (fd > 2 && fd != fds.in && fd != fds.out && fd != fds.err &&
                !(fcntl(fd, F_GETFD) & FD_CLOEXEC))
                expected_rest.insert(fd);

        const std::set<int> caller_fds = kt::open_fds();
        std::string out_path = dir / "probe.out";
        char *argv[] = {const_cast<char *>("spawn_probe"), const_cast<char *>(out_path.c_str()), nullptr};
        pproc p;
        int rc = (c.flags & (PS_IN_FD | PS_OUT_FD | PS_ERR_FD))
                     ? pspawn(&p, c.flags | way | PS_ARGV, &fds, kProbe.c_str(), argv)
                     : pspawn(&p, c.flags | way | PS_ARGV, kProbe.c_str(), argv);
        if (rc != 0)
            return std::string("pspawn: ") + strerror(errno);
        if (p.out != nullptr)
            names[ident_of(fileno(p.out))] = "P";
        std::string report;
        if (fcntl(a, F_GETFD) < 0 || fcntl(b, F_GETFD) < 0)
            report += "[the caller lost a given descriptor] ";
        Result r = finish(p);
        if (r.status != 0 || !r.out.empty())
            report += "[probe status " + std::to_string(r.status) + " out '" + r.out + "'] ";
        if (kt::open_fds() != caller_fds)
            report += "[the caller's descriptors changed] ";

        std::map<int, std::string> seen;
        std::istringstream lines(kt::read_file(out_path));
        int fd;
        std::string id;
        while (lines >> fd >> id)
            seen[fd] = id;
        for (int slot = 0; slot < 3; slot++) {
            if (slot > 0)
                report += ' ';
            if (!seen.count(slot))
                report += '-';
            else
                report += names.count(seen[slot]) ? names[seen[slot]] : "?";
        }
        std::set<int> rest;
        for (auto &[n, unused] : seen)
            if (n > 2)
                rest.insert(n);
        if (rest != expected_rest) {
            report += " [other descriptors:";
            for (int n : rest)
                report += ' ' + std::to_string(n);
            report += " instead of";
            for (int n : expected_rest)
                report += ' ' + std::to_string(n);
            report += ']';
        }
        return report;
    });
}

TEST_F(Spawn, StandardDescriptorsOfTheProgram)
{
    const FdCase cases[] = {
        {"nothing given", 0, '.', '.', '.', "", "N N N"},
        // "/dev/null" opens on the lowest standard number the caller has
        // closed and must stay there as well as go onto the other two.
        {"caller without standard input", 0, '.', '.', '.', "0", "N N N"},
        {"caller without standard output", 0, '.', '.', '.', "1", "N N N"},
        {"caller without standard error", 0, '.', '.', '.', "2", "N N N"},
        {"caller without 0, 1 and 2", 0, '.', '.', '.', "012", "N N N"},
        {"caller without standard error, output piped", PS_OUT_PIPE, '.', '.', '.', "2", "N P N"},
        {"caller without 1 and 2, given one for 0", PS_IN_FD, 'A', '.', '.', "12", "A N N"},
        {"one descriptor for all three", PS_IN_FD | PS_OUT_FD | PS_ERR_FD, 'A', 'A', 'A', "", "A A A"},
        {"one for 0 and 2, another for 1", PS_IN_FD | PS_OUT_FD | PS_ERR_FD, 'A', 'B', 'A', "", "A B A"},
        {"own slot kept", PS_OUT_FD, '.', '1', '.', "", "N O N"},
        {"standard output piped", PS_OUT_PIPE, '.', '.', '.', "", "N P N"},
        {"pipe between given ones", PS_IN_FD | PS_OUT_PIPE | PS_ERR_FD, 'A', '.', 'A', "", "A P A"},
        // A standard number given for another slot means what that number
        // is in the caller, even where the slot itself gets "/dev/null".
        {"caller's output for 0 and 2", PS_IN_FD | PS_ERR_FD, '1', '.', '1', "", "O N O"},
        {"caller's 2 and 0 crossed", PS_IN_FD | PS_ERR_FD, '2', '.', '0', "", "E N I"},
        {"caller's error as input, no flag for error", PS_IN_FD, '2', '.', '.', "", "E N N"},
    };
    kt::ScratchDir dir;
    for (const Way &way : kWays)
        for (const FdCase &c : cases)
            EXPECT_EQ(probe_fds(dir, c, way.flags), c.expect) << way.name << ": " << c.name;
}

TEST_F(Spawn, PipesWhenTheCallerHasStandardDescriptorsClosed)
{
    // Without standard input and output the first pipe comes back as 0 and
    // 1; the program must still read and write through both pipes.
    std::string got = kt::child_text([] {
        close(0);
        close(1);
        pproc p;
        if (pspawn(&p, PS_IN_PIPE | PS_OUT_PIPE, "cat", "cat", kNil) != 0)
            return std::string("pspawn: ") + strerror(errno);
        fputs("ping\n", p.in);
        Result r = finish(p);
        return r.out + "status " + std::to_string(r.status);
    });
    EXPECT_EQ(got, "ping\nstatus 0");
}

TEST_F(Spawn, BadGivenDescriptorEndsTheChildWithStatus1)
{
    kt::ScratchDir dir;
    int bad = dup(0);
    close(bad);
    struct Case {
        int flags;
        stdfds fds;
        int slot;
    };
    // Standard error is the caller's (its own slot, or the slot that failed
    // kept it), so the message can be read there.
    const Case cases[] = {
        {PS_IN_FD | PS_ERR_FD, {bad, -1, 2}, 0},
        {PS_OUT_FD | PS_ERR_FD, {-1, bad, 2}, 1},
        {PS_ERR_FD, {-1, -1, bad}, 2},
    };
    for (const Case &c : cases) {
        std::string err_path = dir / "stderr";
        std::string got = kt::child_text([&] {
            int f = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(f, 2);
            close(f);
            pproc p;
            if (pspawn(&p, c.flags, &c.fds, "cat", "cat", kNil) != 0)
                return std::string("pspawn failed");
            return "status " + std::to_string(finish(p).status);
        });
        EXPECT_EQ(got, "status 1");
        char line[64];
        snprintf(line, sizeof line, "dup2(%d, %d) failed with %d\n", bad, c.slot, EBADF);
        EXPECT_EQ(kt::read_file(err_path), line);
    }
}

// Ends the spawned child should the caller's wait for it last beyond the
// limit, so that a child that hangs shows as killed instead of blocking.
pid_t watched = -1;

Result finish_within(pproc &p, unsigned seconds)
{
    watched = p.pid;
    struct sigaction sa = {};
    sa.sa_handler = [](int) { kill(watched, SIGKILL); };
    sa.sa_flags = SA_RESTART;
    sigaction(SIGALRM, &sa, nullptr);
    alarm(seconds);
    Result r = finish(p);
    alarm(0);
    return r;
}

TEST_F(Spawn, GivenDescriptorNotOpenFailsWhateverTakesItsNumber)
{
    // Every descriptor from 3 up is closed (the report descriptor aside),
    // so 3 is the number the call's pipes or the child's own copies take
    // first. Standard error is the caller's file, where the message shows.
    struct Case {
        const char *name;
        int flags;
        stdfds fds;
        const char *closed; // the caller's standard descriptors closed first
        const char *message;
    };
    const int err_fd = PS_ERR_FD;
    const Case cases[] = {
        {"input given, the output pipe takes its number", PS_IN_FD | PS_OUT_PIPE | err_fd, {3, -1, 2},
         "", "dup2(3, 0)"},
        {"output given, the input pipe takes its number", PS_IN_PIPE | PS_OUT_FD | err_fd, {-1, 3, 2},
         "", "dup2(3, 1)"},
        {"output given, the child's copy of 1 takes its number", PS_IN_FD | PS_OUT_FD | err_fd,
         {1, 3, 2}, "", "dup2(3, 1)"},
        {"own slot, \"/dev/null\" takes its number", PS_OUT_FD | err_fd, {-1, 1, 2}, "1", "dup2(1, 1)"},
        {"caller's 0 for standard error, \"/dev/null\" takes it", PS_ERR_FD, {-1, -1, 0}, "0",
         "dup2(0, 2)"},
        {"none at all", PS_IN_FD | err_fd, {-1, -1, 2}, "", "dup2(-1, 0)"},
    };
    kt::ScratchDir dir;
    const std::string err_path = dir / "stderr";
    for (const Case &c : cases) {
        std::string got = kt::child_text([&] {
            int f = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(f, 2);
            for (int fd = 3; fd < kt::kReportFd; fd++)
                close(fd);
            for (const char *n = c.closed; *n != '\0'; n++)
                close(*n - '0');
            const std::set<int> before = kt::open_fds();
            pproc p;
            if (pspawn(&p, c.flags, &c.fds, "cat", "cat", kNil) != 0)
                return std::string("pspawn: ") + strerror(errno);
            std::string s = "status " + std::to_string(finish_within(p, 10).status);
            if (kt::open_fds() != before)
                s += " [the caller's descriptors changed]";
            return s;
        });
        EXPECT_EQ(got, "status 1") << c.name;
        EXPECT_EQ(kt::read_file(err_path), std::string(c.message) + " failed with " +
                                               std::to_string(EBADF) + "\n")
            << c.name;
    }
}

// 1.5 million words: the copy and vector alone need more than a stack of
// 8 MiB holds, and more than the argument limit it allows.
std::string many_words() {
    std::string line = "cat";
    for (int i = 0; i < 1500000; i++)
        line += " a";
    return line;
}

TEST_F(Spawn, CommandLineEndsAsTheSameVectorWould)
{
    struct Case {
        const char *name;
        std::string line;
    };
    const Case cases[] = {
        {"beyond the argument limit", many_words()},
        // White space is not part of what the program gets.
        {"within it, with much white space", "echo" + std::string(12 << 20, ' ') + "fits "},
    };
    for (const Case &c : cases) {
        std::string got = kt::child_text([&] {
            struct rlimit rl = {8 << 20, 8 << 20};
            if (setrlimit(RLIMIT_STACK, &rl) != 0)
                return std::string("setrlimit: ") + strerror(errno);
            std::vector<std::string> words;
            std::istringstream split(c.line);
            for (std::string w; split >> w;)
                words.push_back(w);
            std::vector<char *> vec;
            for (std::string &w : words)
                vec.push_back(w.data());
            vec.push_back(nullptr);
            std::string s;
            for (int mode : {PS_CMDLINE, PS_ARGV}) {
                pproc p;
                int rc = mode == PS_CMDLINE
                             ? pspawn(&p, PS_OUT_PIPE | PS_ERR_PIPE | mode, kNil, c.line.c_str())
                             : pspawn(&p, PS_OUT_PIPE | PS_ERR_PIPE | mode, kNil, vec.data());
                if (rc != 0)
                    return std::string("pspawn: ") + strerror(errno);
                Result r = finish(p);
                s += "status " + std::to_string(r.status) + " " + r.out + r.err + "|";
            }
            return s;
        });
        const std::string want = c.line.size() > (12 << 20) ? "status 0 fits\n"
                                                             : "status 71 " + fail_line("cat", E2BIG);
        EXPECT_EQ(got, want + "|" + want + "|") << c.name;
    }
}

int returns_0(void *) { return 0; }

TEST_F(Spawn, FunctionChildWritesNothingTheParentHeld)
{
    std::string got = kt::child_text([] {
        pproc cat;
        if (pspawn(&cat, PS_IN_PIPE | PS_OUT_PIPE, "cat", "cat", kNil) != 0)
            return std::string("pspawn cat failed");
        fputs("once\n", cat.in); // held in the stream's buffer
        pproc fn;
        if (pspawn(&fn, PS_FUNC, returns_0, (void *)nullptr) != 0)
            return std::string("pspawn function failed");
        std::string s = "function " + std::to_string(finish(fn).status) + " ";
        return s + finish_within(cat, 10).out;
    });
    EXPECT_EQ(got, "function 0 once\n");
}

char marker[] = "marker";

int report_and_return_5(void *arg)
{
    const char *ldk = getenv("LD_ASSUME_KERNEL");
    printf("%s:%s", arg == marker ? "same pointer" : "other pointer", ldk ? ldk : "unset");
    return 5; // printf's buffer reaches the pipe only if the child calls exit
}

TEST_F(Spawn, FunctionChildExitsWithTheFunctionsResult)
{
    std::string got = kt::child_text([] {
        setenv("LD_ASSUME_KERNEL", "3.2.0", 1);
        std::string s;
        // The mode bits do not change how the pointer is passed.
        for (int mode : {0, PS_CMDLINE, PS_ARGV}) {
            pproc p;
            if (pspawn(&p, PS_FUNC | PS_OUT_PIPE | mode, report_and_return_5, (void *)marker) != 0)
                return std::string("pspawn failed");
            Result r = finish(p);
            s += r.out + " " + std::to_string(r.status) + ";";
        }
        return s;
    });
    EXPECT_EQ(got, "same pointer:3.2.0 5;same pointer:3.2.0 5;same pointer:3.2.0 5;");
}

int write_child(void *)
{
    fputs("child", stdout);
    return 0;
}

TEST_F(Spawn, BufferedStandardOutputIsNotWrittenTwice)
{
    kt::ScratchDir dir;
    std::string path = dir / "out";
    std::string got = kt::child_text([&] {
        int f = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(f, 1);
        close(f);
        fputs("pending ", stdout); // a file: fully buffered
        stdfds fds = {-1, 1, -1};
        pproc p;
        if (pspawn(&p, PS_FUNC | PS_OUT_FD, &fds, write_child, (void *)nullptr) != 0)
            return std::string("pspawn failed");
        std::string status = "status " + std::to_string(finish(p).status);
        fflush(stdout); // whatever is still buffered here comes out now
        return status;
    });
    EXPECT_EQ(got, "status 0");
    EXPECT_EQ(kt::read_file(path), "pending child");
}

TEST_F(Spawn, LdAssumeKernelRemovedUnlessKept)
{
    std::string got = kt::child_text([] {
        setenv("LD_ASSUME_KERNEL", "3.2.0", 1);
        std::string s;
        for (int keep : {0, PS_KEEPLDK}) {
            pproc p;
            if (pspawn(&p, PS_OUT_PIPE | keep, "sh", "sh", "-c", "printf %s \"${LD_ASSUME_KERNEL-unset}\"",
                       kNil) != 0)
                return std::string("pspawn failed");
            s += finish(p).out + " ";
        }
        const char *mine = getenv("LD_ASSUME_KERNEL");
        return s + "caller:" + (mine ? mine : "unset");
    });
    EXPECT_EQ(got, "unset 3.2.0 caller:3.2.0");
}

// What env prints, from a function child.
int print_environment(void *)
{
    for (char **e = environ; e != nullptr && *e != nullptr; e++)
        printf("%s\n", *e);
    return 0;
}

TEST_F(Spawn, PosixLocaleEnvironment)
{
    for (const Way &way : kReaders) {
        std::string got = kt::child_text([&] {
            std::vector<std::string> names;
            for (char **e = environ; *e != nullptr; e++)
                if (strncmp(*e, "LC_", 3) == 0 || strncmp(*e, "LANG", 4) == 0)
                    names.push_back(std::string(*e, strcspn(*e, "=")));
            for (const std::string &n : names)
                unsetenv(n.c_str());
            setenv("LANG", "C.UTF-8", 1);
            for (const char *n : {"LC_COLLATE", "LC_CTYPE", "LC_MONETARY", "LC_NUMERIC", "LC_TIME",
                                  "LC_MESSAGES", "LC_ALL", "LC_PAPER"})
                setenv(n, "C", 1);
            std::string s;
            for (int posix : {PS_POSIX, 0}) {
                pproc p;
                int flags = PS_OUT_PIPE | posix | way.flags;
                int rc = (flags & PS_FUNC) ? pspawn(&p, flags, print_environment, (void *)nullptr)
                                           : pspawn(&p, flags, "env", "env", kNil);
                if (rc != 0)
                    return std::string("pspawn failed");
                std::istringstream lines(finish(p).out);
                std::vector<std::string> seen;
                for (std::string line; std::getline(lines, line);)
                    if (line.rfind("LC_", 0) == 0 || line.rfind("LANG", 0) == 0)
                        seen.push_back(line);
                std::sort(seen.begin(), seen.end());
                for (const std::string &l : seen)
                    s += l + " ";
                s += "| ";
            }
            return s;
        });
        EXPECT_EQ(got, "LANG=POSIX LC_ALL=C LC_PAPER=C | "
                       "LANG=C.UTF-8 LC_ALL=C LC_COLLATE=C LC_CTYPE=C LC_MESSAGES=C LC_MONETARY=C "
                       "LC_NUMERIC=C LC_PAPER=C LC_TIME=C | ")
            << way.name;
    }
}

TEST_F(Spawn, OwnSlotGivenReachesTheProgramThoughCloseOnExec)
{
    // Every descriptor the library opens is close-on-exec; one the caller
    // hands over on its own slot must still reach the program.
    kt::ScratchDir dir;
    for (const Way &way : kWays) {
        std::string path = dir / "out";
        std::string got = kt::child_text([&] {
            int f = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            dup3(f, 1, O_CLOEXEC);
            close(f);
            stdfds fds = {-1, 1, -1};
            pproc p;
            if (pspawn(&p, PS_OUT_FD | way.flags, &fds, "echo", "echo", "reached", kNil) != 0)
                return std::string("pspawn failed");
            std::string s = "status " + std::to_string(finish(p).status);
            if (!(fcntl(1, F_GETFD) & FD_CLOEXEC))
                s += " [the caller's flag changed]";
            return s;
        });
        EXPECT_EQ(got, "status 0") << way.name;
        EXPECT_EQ(kt::read_file(path), "reached\n") << way.name;
    }
}

// Fields 1, 5 and 6 of /proc/<pid>/stat: pid, process group and session.
std::vector<long> pid_pgrp_sid(const std::string &stat)
{
    size_t close_paren = stat.rfind(')');
    if (close_paren == std::string::npos)
        return {};
    std::istringstream rest(stat.substr(close_paren + 2));
    std::string state;
    long ppid, pgrp, sid;
    rest >> state >> ppid >> pgrp >> sid;
    return {atol(stat.c_str()), pgrp, sid};
}

TEST_F(Spawn, NewSessionOnlyWhenAsked)
{
    for (const Way &way : kReaders)
        for (int flags : {PS_SETSID, 0}) {
            pproc p;
            ASSERT_EQ(spawn_reader(&p, flags | way.flags, "/proc/self/stat"), 0) << way.name;
            pid_t pid = p.pid;
            std::vector<long> ids = pid_pgrp_sid(finish(p).out);
            ASSERT_EQ(ids.size(), 3u) << way.name;
            EXPECT_EQ(ids[0], pid) << way.name;
            if (flags) {
                EXPECT_EQ(ids[2], pid) << way.name << ": not a session leader";
                EXPECT_EQ(ids[1], pid) << way.name << ": not a group leader";
            } else {
                EXPECT_EQ(ids[2], getsid(0)) << way.name;
            }
        }
}

std::string status_line(const std::string &status, const char *key)
{
    std::istringstream lines(status);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(key, 0) == 0)
            return line.substr(strlen(key) + 1);
    return "none";
}

TEST_F(Spawn, ProgramStartsWithDefaultSignalsAndEmptyMask)
{
    for (const Way &way : kReaders) {
        std::string got = kt::child_text([&] {
            sigset_t all;
            sigfillset(&all);
            sigprocmask(SIG_BLOCK, &all, nullptr);
            // The first, a middle and the last signal number there is.
            for (int sig : {SIGHUP, SIGTERM, SIGRTMIN + 1, SIGRTMAX})
                signal(sig, SIG_IGN);
            pproc p;
            if (spawn_reader(&p, way.flags, "/proc/self/status") != 0)
                return std::string("pspawn failed");
            std::string status = finish(p).out;
            // The C library keeps the numbers from 32 up to SIGRTMIN for itself
            // and refuses to reset them, so an ignore inherited from whoever
            // started the tests may stay there.
            unsigned long long ign = strtoull(status_line(status, "SigIgn:").c_str(), nullptr, 16);
            for (int sig = 32; sig < SIGRTMIN; sig++)
                ign &= ~(1ULL << (sig - 1));
            char buf[32];
            snprintf(buf, sizeof buf, "%016llx", ign);
            return status_line(status, "SigBlk:") + " " + buf;
        });
        EXPECT_EQ(got, "0000000000000000 0000000000000000") << way.name;
    }
}

TEST_F(Spawn, DropUidTakesTheRealUserForGood)
{
    if (getuid() != 0)
        GTEST_SKIP() << "needs root: the test switches its real user id to 65534";
    std::string got = kt::child_text([] {
        if (setreuid(65534, 0) != 0)
            return std::string("setreuid: ") + strerror(errno);
        std::string s;
        for (int flags : {PS_DROPUID, 0}) {
            pproc p;
            if (pspawn(&p, PS_OUT_PIPE | flags, "cat", "cat", "/proc/self/status", kNil) != 0)
                return std::string("pspawn failed");
            s += status_line(finish(p).out, "Uid:") + "|";
        }
        return s;
    });
    // Real, effective, saved and file-system user ids.
    EXPECT_EQ(got, "65534\t65534\t65534\t65534|65534\t0\t0\t0|");
}

const int kAllPipes = PS_IN_PIPE | PS_OUT_PIPE | PS_ERR_PIPE;

std::string after_failure(const pproc &p, int rc, int err, const std::set<int> &before)
{
    std::string s = rc == 0 ? "ok" : (strerrorname_np(err) ? strerrorname_np(err) : "?");
    if (rc != 0 && (p.pid != -1 || p.in || p.out || p.err))
        s += "[record]";
    if (kt::open_fds() != before)
        s += "[descriptors]";
    return s;
}

TEST_F(Spawn, DescriptorLimitFailuresLeaveNothingOpen)
{
    std::string got = kt::child_text([] {
        // Numbers below the highest open one are filled, so that the limit
        // tells exactly how many descriptors pspawn may still take.
        // The report descriptor sits far above and does not count.
        std::set<int> open = kt::open_fds();
        int base = 0;
        for (int fd : open)
            if (fd < kt::kReportFd)
                base = fd + 1;
        for (int fd = 0; fd < base; fd++)
            if (!open.count(fd))
                open.insert(::open("/dev/null", O_RDONLY));
        struct rlimit old_limit;
        getrlimit(RLIMIT_NOFILE, &old_limit);
        std::string s;
        for (int room = 0; room <= 6; room++) {
            std::set<int> before = kt::open_fds();
            struct rlimit rl = old_limit;
            rl.rlim_cur = (rlim_t)(base + room);
            setrlimit(RLIMIT_NOFILE, &rl);
            pproc p;
            int rc = pspawn(&p, kAllPipes, "cat", "cat", kNil);
            int err = errno;
            setrlimit(RLIMIT_NOFILE, &old_limit);
            if (rc == 0)
                finish(p);
            s += after_failure(p, rc, err, before) + " ";
        }
        return s;
    });
    // Two descriptors per pipe: the first, second and third pipe fail.
    EXPECT_EQ(got, "EMFILE EMFILE EMFILE EMFILE EMFILE EMFILE ok ");
}

TEST_F(Spawn, FdopenAndForkFailuresLeaveNothingOpen)
{
    std::string s;
    for (int nth = 1; nth <= 3; nth++) {
        std::set<int> before = kt::open_fds();
        pproc p;
        inject::fdopen_fails_at = nth;
        errno = 0;
        int rc = pspawn(&p, kAllPipes, "cat", "cat", kNil);
        int err = errno;
        inject::fdopen_fails_at = 0;
        if (rc == 0)
            finish(p);
        s += after_failure(p, rc, err, before) + " ";
    }
    for (int flags : {kAllPipes, 0}) {
        std::set<int> before = kt::open_fds();
        pproc p;
        inject::fork_fails = true;
        errno = 0;
        int rc = pspawn(&p, flags, "cat", "cat", kNil);
        int err = errno;
        inject::fork_fails = false;
        if (rc == 0)
            finish(p);
        s += after_failure(p, rc, err, before) + " ";
    }
    EXPECT_EQ(s, "ENOMEM ENOMEM ENOMEM EAGAIN EAGAIN ");
}

} // namespace

namespace {

// A search path whose first elements all fail: the child then spends a
// while in its exec attempts, long enough for a stream of signals to reach
// it there. It stays well within PATH_MAX, as search paths do.
std::string slow_path()
{
    std::string path;
    for (int i = 0; i < 100; i++)
        path += "/nonexistent-kavrel/" + std::to_string(i) + ":";
    return path + "/usr/bin:/bin";
}

double now_seconds()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

pid_t handler_owner = -1;
int handler_report = -1;
volatile sig_atomic_t owner_signals = 0;

TEST_F(Spawn, HandlerOfTheCallerNeverRunsInTheChild)
{
    std::string got = kt::child_text([] {
        int fds[2];
        if (pipe(fds) != 0)
            return std::string("pipe failed");
        fcntl(fds[0], F_SETFL, O_NONBLOCK);
        fcntl(fds[1], F_SETFL, O_NONBLOCK);
        handler_owner = getpid();
        handler_report = fds[1];
        struct sigaction sa = {};
        sa.sa_handler = [](int) {
            pid_t me = getpid();
            if (me != handler_owner)
                (void)!write(handler_report, &me, sizeof me);
            else
                owner_signals = owner_signals + 1;
        };
        sa.sa_flags = SA_RESTART;
        sigaction(SIGUSR1, &sa, nullptr);
        setpgid(0, 0);
        pid_t hammer = fork();
        if (hammer == 0) {
            signal(SIGUSR1, SIG_IGN);
            for (;;) {
                kill(-handler_owner, SIGUSR1);
                usleep(20);
            }
        }
        while (owner_signals == 0)
            usleep(100);
        setenv("PATH", slow_path().c_str(), 1);
        std::string s;
        const double until = now_seconds() + 0.3;
        while (now_seconds() < until) {
            pproc p;
            if (pspawn(&p, 0, "true", "true", kNil) != 0) {
                s = std::string("pspawn: ") + strerror(errno);
                break;
            }
            finish(p);
        }
        kill(hammer, SIGKILL);
        waitpid(hammer, nullptr, 0);
        signal(SIGUSR1, SIG_IGN);
        int runs = 0;
        pid_t pid;
        while (read(fds[0], &pid, sizeof pid) == sizeof pid)
            runs++;
        return s + "handler runs in children: " + std::to_string(runs);
    });
    EXPECT_EQ(got, "handler runs in children: 0");
}

TEST_F(Spawn, ErrnoOfTheCallerIsKept)
{
    // The child borrows the caller's errno until its program runs: neither
    // its failed exec attempts nor its set-up may show there.
    std::string got = kt::child_text([] {
        setenv("PATH", "/nonexistent-kavrel:/usr/bin:/bin", 1);
        std::string s;
        for (const char *program : {"cat", "kavrel-no-such-program"}) {
            pproc p;
            errno = 4321;
            int rc = pspawn(&p, PS_CMDLINE | PS_ERR_PIPE, program, "x /proc/self/stat");
            int err = errno;
            Result r = finish(p);
            s += std::to_string(rc) + " " + std::to_string(err) + " " + std::to_string(r.status) + "|";
        }
        return s;
    });
    EXPECT_EQ(got, "0 4321 0|0 4321 69|");
}

// Environments as a caller may have them, duplicates included: what the
// program sees (env prints its environment in order) and that the
// caller's own entries stay as they were.
TEST_F(Spawn, ProgramEnvironmentLeavesTheCallersAlone)
{
    struct Case {
        const char *name;
        std::vector<const char *> env;
        int flags;
        const char *expect;
    };
    const std::vector<const char *> mixed = {
        "A=1", "LANG=first", "LC_CTYPE=x", "LD_ASSUME_KERNEL=2.6", "LANGUAGE=de", "LANG=second",
        "LC_ALL=C", "LC_CTYPE=y", "LD_ASSUME_KERNEL=3", "Z=2"};
    const Case cases[] = {
        {"posix", mixed, PS_POSIX,
         "A=1 LANG=POSIX LANGUAGE=de LANG=second LC_ALL=C Z=2 "},
        {"posix, kernel kept", mixed, PS_POSIX | PS_KEEPLDK,
         "A=1 LANG=POSIX LD_ASSUME_KERNEL=2.6 LANGUAGE=de LANG=second LC_ALL=C LD_ASSUME_KERNEL=3 Z=2 "},
        {"kernel dropped only", mixed, 0,
         "A=1 LANG=first LC_CTYPE=x LANGUAGE=de LANG=second LC_ALL=C LC_CTYPE=y Z=2 "},
        {"posix without LANG", {"LC_TIME=x", "B=2", "LC_MESSAGES=y"}, PS_POSIX, "B=2 LANG=POSIX "},
        {"posix, empty environment", {}, PS_POSIX, "LANG=POSIX "},
    };
    for (const Case &c : cases) {
        std::string got = kt::child_text([&] {
            std::vector<std::string> text(c.env.begin(), c.env.end());
            std::vector<char *> env;
            for (std::string &t : text)
                env.push_back(t.data());
            env.push_back(nullptr);
            const std::vector<char *> pointers = env;
            const std::vector<std::string> copy = text;
            char *const argv[] = {const_cast<char *>("env"), nullptr};
            environ = env.data();
            pproc p;
            int rc = pspawn(&p, PS_OUT_PIPE | PS_ARGV | c.flags, "/usr/bin/env", argv);
            char **after = environ;
            environ = nullptr;
            if (rc != 0)
                return std::string("pspawn failed");
            std::string s;
            std::istringstream lines(finish(p).out);
            for (std::string line; std::getline(lines, line);)
                s += line + " ";
            if (after != env.data() || env != pointers || text != copy)
                s += "[the caller's environment changed]";
            return s;
        });
        EXPECT_EQ(got, c.expect) << c.name;
    }
}

int cleanup_report = -1;

TEST_F(Spawn, FailingChildRunsTheCleanupStackAndIsTheOneReported)
{
    // The cleanup stack runs in the child that reports the failure, and
    // that child is the one whose pid the caller gets; no other child is
    // left for the caller to reap.
    std::string got = kt::child_text([] {
        int fds[2];
        if (pipe(fds) != 0)
            return std::string("pipe failed");
        cleanup_report = fds[1];
        _addcleanup([](intptr_t) {
            pid_t me = getpid();
            (void)!write(cleanup_report, &me, sizeof me);
        }, 0);
        setenv("PATH", "/usr/bin:/bin", 1);
        pproc p;
        if (pspawn(&p, PS_ERR_PIPE, "kavrel-no-such-program", "x", kNil) != 0)
            return std::string("pspawn failed");
        pid_t child = p.pid;
        Result r = finish(p);
        close(fds[1]);
        std::string s = "status " + std::to_string(r.status) + " " + r.err;
        pid_t ran = -1;
        if (read(fds[0], &ran, sizeof ran) != sizeof ran)
            s += "[no cleanup]";
        else if (ran != child)
            s += "[cleanup in another process]";
        errno = 0;
        if (waitpid(-1, nullptr, WNOHANG) != -1 || errno != ECHILD)
            s += "[another child left]";
        return s;
    });
    EXPECT_EQ(got, "status 69 " + fail_line("kavrel-no-such-program", ENOENT));
}

} // namespace
