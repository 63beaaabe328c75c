// The launcher end to end: the real kavreld executable, running a copy of
// the library whose pid file lies in the build tree, with a test worker
// called kavrel first on PATH.
#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>

#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

const std::string kPidFile = KAVREL_TEST_PIDFILE;
const std::string kLauncher = std::string(KAVREL_BUILD_DIR) + "/kavreld";
const std::string kWorkerDir = std::string(KAVREL_HELPERS_DIR) + "/kavrel.d";

using kt::eventually;
using kt::now;

std::map<std::string, std::string> read_report(const std::string &path)
{
    std::map<std::string, std::string> r;
    std::string s = kt::read_file(path);
    size_t pos = 0;
    while (pos < s.size()) {
        size_t nl = s.find('\n', pos);
        std::string line = s.substr(pos, nl - pos);
        size_t eq = line.find('=');
        if (eq != std::string::npos)
            r[line.substr(0, eq)] = line.substr(eq + 1);
        pos = nl == std::string::npos ? s.size() : nl + 1;
    }
    return r;
}

bool alive(pid_t pid)
{
    return pid > 0 && kill(pid, 0) == 0;
}

// The state letter of /proc/<pid>/stat: R, S, T (stopped), Z, ...
char proc_state(pid_t pid)
{
    std::string stat = kt::read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    return paren == std::string::npos || paren + 2 >= stat.size() ? '?' : stat[paren + 2];
}

std::string fd_target(pid_t pid, int fd)
{
    char buf[256] = {};
    std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    return readlink(link.c_str(), buf, sizeof buf - 1) > 0 ? buf : "(closed)";
}

// The children of a process, zombies included.
std::vector<pid_t> children_of(pid_t pid)
{
    std::string p = std::to_string(pid);
    std::string list = kt::read_file("/proc/" + p + "/task/" + p + "/children");
    std::vector<pid_t> kids;
    for (size_t pos = 0; pos < list.size();) {
        size_t end = list.find(' ', pos);
        if (end == std::string::npos)
            end = list.size();
        if (end > pos)
            kids.push_back(atoi(list.substr(pos, end - pos).c_str()));
        pos = end + 1;
    }
    return kids;
}

// For a start() prep: the launcher starts with nothing open but 0, 1 and 2,
// whatever the test runner left open, so that anything more in the worker
// is the launcher's.
void only_std_fds()
{
    struct rlimit lim;
    int top = getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < 65536 ? (int)lim.rlim_cur : 65536;
    for (int fd = 3; fd < top; fd++)
        close(fd);
}

// Orphaned workers come back to the test process, which reaps them, so a
// worker that has ended is really gone rather than a zombie of init's.
class Launcher : public ::testing::Test {
protected:
    void SetUp() override
    {
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        unlink(kPidFile.c_str());
        report_ = scratch_ / "report";
    }
    void TearDown() override
    {
        // Newest first: a worker goes before its launcher, whose death would
        // otherwise send it SIGTERM, and a worker ending on that must not be
        // killed halfway through its exit.
        for (auto it = started_.rbegin(); it != started_.rend(); ++it)
            if (alive(*it))
                kill(*it, SIGKILL);
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        unlink(kPidFile.c_str());
    }

    std::vector<std::string> env(const std::string &svc, const std::string &steps,
                                 const std::string &path = "")
    {
        std::vector<std::string> e = {
            "LD_LIBRARY_PATH=" KAVREL_TESTLIB_DIR,
            "PATH=" + (path.empty() ? kWorkerDir + ":/usr/bin:/bin" : path),
            "KAVREL_TEST_WORKER=" + steps,
            "KAVREL_TEST_REPORT=" + report_,
            "KAVREL_TEST_PIDFILE=" + kPidFile,
        };
        e.push_back(svc == "-" ? std::string("KAVREL_SVC") : "KAVREL_SVC=" + svc);
        return e;
    }

    // Starts the launcher and returns its pid without waiting for it. prep
    // runs in the launcher's process just before the exec; wrap is a command
    // that runs the launcher (the launcher's own command line follows it).
    pid_t start(const std::vector<std::string> &args, const std::vector<std::string> &e,
                const std::function<void()> &prep = {}, const std::vector<std::string> &wrap = {})
    {
        fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            for (const std::string &v : e) {
                size_t eq = v.find('=');
                if (eq == std::string::npos)
                    unsetenv(v.c_str());
                else
                    setenv(v.substr(0, eq).c_str(), v.substr(eq + 1).c_str(), 1);
            }
            std::vector<char *> av;
            for (const std::string &w : wrap)
                av.push_back(const_cast<char *>(w.c_str()));
            av.push_back(const_cast<char *>(kLauncher.c_str()));
            for (const std::string &a : args)
                av.push_back(const_cast<char *>(a.c_str()));
            av.push_back(nullptr);
            if (prep)
                prep();
            execvp(av[0], av.data());
            _exit(127);
        }
        started_.push_back(pid);
        return pid;
    }

    int wait_for(pid_t pid)
    {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return status;
    }

    // The launcher's wait status, or -1 when it is still running after
    // `seconds`.
    int ends_within(pid_t pid, double seconds)
    {
        int status = -1;
        if (!eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, seconds))
            return -1;
        return status;
    }

    // Runs body in a forked child whose /dev/log is a datagram socket of its
    // own, from which logged() reads what the launcher sent to the system
    // log. Skips where no such socket can be made (it needs root), or when
    // the body gives a reason in skip_.
    void with_log(const std::function<void()> &body)
    {
        kt::ScratchDir dir;
        std::string why_file = dir / "why";
        int status = kt::forked([&]() -> int {
            std::string why;
            log_ = kt::private_devlog(dir.path(), why);
            if (log_ < 0) {
                kt::write_file(why_file, "no private /dev/log here: " + why);
                return kt::kSkip;
            }
            fcntl(log_, F_SETFL, O_NONBLOCK);
            prctl(PR_SET_CHILD_SUBREAPER, 1);
            body();
            TearDown();
            fflush(stdout);
            if (!skip_.empty()) {
                kt::write_file(why_file, skip_);
                return kt::kSkip;
            }
            return HasFailure() ? 1 : 0;
        });
        if (kt::code(status) == kt::kSkip)
            GTEST_SKIP() << kt::read_file(why_file);
        EXPECT_EQ(kt::code(status), 0) << "a check in the child failed";
    }

    // The lines the system log has received since the last call.
    std::string logged()
    {
        std::string lines;
        char buf[2048];
        for (ssize_t n; (n = recv(log_, buf, sizeof buf, 0)) > 0;)
            lines.append(buf, (size_t)n).push_back('\n');
        return lines;
    }

    // Starts the launcher while this process holds the lock of a pid file
    // that names a dead process: the launcher waits in the file's creation,
    // every signal blocked, for about 200 ms, and then gives up with the
    // file untouched. Gives the launcher once it waits there (-1 when it
    // never got there) and, in held, the descriptor whose close lets it go
    // on.
    pid_t start_held_in_creation(const std::string &steps, int *held, const std::function<void()> &prep = {})
    {
        stale_ = kt::pid_record(kt::dead_pid());
        kt::write_file(kPidFile, stale_);
        *held = open(kPidFile.c_str(), O_RDONLY | O_CLOEXEC);
        if (*held < 0 || flock(*held, LOCK_EX) != 0)
            return -1;
        pid_t launcher = start({}, env("global", steps), prep);
        // Before its exec the launcher's process still has the test's copy.
        std::string exe = "/proc/" + std::to_string(launcher) + "/exe";
        bool there = eventually([&] {
            char buf[256] = {};
            if (readlink(exe.c_str(), buf, sizeof buf - 1) <= 0 || buf != kLauncher)
                return false;
            for (int fd = 3; fd < 16; fd++)
                if (fd_target(launcher, fd) == kPidFile)
                    return true;
            return false;
        });
        return there ? launcher : -1;
    }

    // After start_held_in_creation: the launcher gave up waiting for the
    // lock, which is too slow a machine rather than a fault.
    bool gave_up_waiting() { return kt::read_file(kPidFile) == stale_; }

    // track: the worker's pid is one of this pid namespace, so TearDown may
    // kill it.
    std::map<std::string, std::string> worker_report(bool track = true)
    {
        EXPECT_TRUE(eventually([&] { return kt::exists(report_); })) << "the worker never reported";
        auto r = read_report(report_);
        if (track && r.count("pid"))
            started_.push_back(atoi(r["pid"].c_str()));
        return r;
    }

    kt::ScratchDir scratch_;
    std::string report_;
    std::vector<pid_t> started_;
    int log_ = -1;
    std::string skip_;
    std::string stale_;
};

TEST_F(Launcher, VersionBannerWhateverTheEnvironment)
{
    for (auto args : std::vector<std::vector<std::string>>{{"-v"}, {"-x", "-verbose"}}) {
        std::vector<std::string> argv = {kLauncher};
        argv.insert(argv.end(), args.begin(), args.end());
        kt::Run r = kt::run(argv, env("-", "exit:0"));
        EXPECT_EQ(kt::code(r.status), 0);
        EXPECT_NE(r.out.find(KAVREL_PROJECT_VERSION), std::string::npos) << r.out;
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
        EXPECT_FALSE(kt::exists(kPidFile));
    }
}

TEST_F(Launcher, ImproperInvocationWithoutGlobal)
{
    // "run -v": the option walk stops at run, so no banner either.
    for (std::string svc : {"-", "", "daemon", "xglobal:daemon"}) {
        kt::Run r = kt::run({kLauncher, "run", "-v"}, env(svc, "report,exit:0"));
        EXPECT_EQ(kt::code(r.status), 1) << "KAVREL_SVC=" << svc;
        EXPECT_EQ(r.err, "improper invocation.\n") << "KAVREL_SVC=" << svc;
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(kt::exists(kPidFile));
        EXPECT_FALSE(kt::exists(report_)) << "a worker was started";
    }
}

TEST_F(Launcher, HandOverToWorkerThatTakesThePidFileOver)
{
    for (std::string svc : {"global:daemon", "::daemon::globals:"}) {
        unlink(report_.c_str());
        pid_t launcher = start({"-x", "file"}, env(svc, "report,takeover,wait,exit:0"), only_std_fds);
        int status = wait_for(launcher);
        EXPECT_EQ(kt::code(status), 0) << svc;
        auto r = worker_report();
        pid_t worker = atoi(r["pid"].c_str());
        ASSERT_TRUE(alive(worker));
        EXPECT_EQ(r["ppid"], std::to_string(launcher));
        EXPECT_EQ(r["sid"], r["pid"]) << "the worker runs in a session of its own";
        EXPECT_EQ(r["argc"], "3");
        EXPECT_EQ(r["arg0"], "kavreld2");
        EXPECT_EQ(r["arg1"], "-x");
        EXPECT_EQ(r["arg2"], "file");
        for (auto fd : {"fd0", "fd1", "fd2"})
            EXPECT_EQ(r[fd], "/dev/null") << fd;
        EXPECT_EQ(r["fds"], "0 1 2") << "the worker starts with nothing else open";
        // The file names the worker and stays after the launcher's exit.
        EXPECT_EQ(pidfstat(kPidFile.c_str()), worker);
        kill(worker, SIGTERM);
        EXPECT_TRUE(eventually([&] { return !kt::exists(kPidFile); }))
            << "the worker's exit removes the file it took over";
        // The rest of its exit is not cut short by the clean-up.
        EXPECT_NE(ends_within(worker, 5), -1);
    }
}

TEST_F(Launcher, HandOverWithoutTakeOverEndsWithTheWorker)
{
    struct {
        const char *steps;
        int status;
    } cases[] = {
        {"exit:0", 0},
        {"exit:3", 1},
        {"killself", 1},
    };
    for (auto &c : cases) {
        pid_t launcher = start({}, env("global:daemon", c.steps));
        EXPECT_EQ(kt::code(wait_for(launcher)), c.status) << c.steps;
        EXPECT_FALSE(kt::exists(kPidFile)) << c.steps << ": the file still named the launcher";
    }
}

TEST_F(Launcher, SupervisorForwardsSigtermAndEndsWithTheWorker)
{
    struct {
        const char *steps;
        int status;
    } cases[] = {
        {"report,wait,exit:0", 0},
        {"report,wait,exit:5", 1},
        {"report,wait,killself", 1},
    };
    for (auto &c : cases) {
        unlink(report_.c_str());
        pid_t launcher = start({}, env("global", c.steps), only_std_fds);
        auto r = worker_report();
        pid_t worker = atoi(r["pid"].c_str());
        EXPECT_EQ(r["argc"], "1");
        EXPECT_EQ(r["fds"], "0 1 2") << "the worker starts with nothing else open";
        EXPECT_EQ(pidfstat(kPidFile.c_str()), launcher) << "the supervisor keeps the file";
        // The supervisor's own standard descriptors are on /dev/null.
        EXPECT_TRUE(eventually([&] {
            char buf[64] = {};
            std::string link = "/proc/" + std::to_string(launcher) + "/fd/2";
            return readlink(link.c_str(), buf, sizeof buf - 1) > 0 && strcmp(buf, "/dev/null") == 0;
        }));
        kill(launcher, SIGTERM);
        EXPECT_EQ(kt::code(wait_for(launcher)), c.status) << c.steps;
        EXPECT_FALSE(alive(worker)) << "the worker outlived its supervisor";
        EXPECT_FALSE(kt::exists(kPidFile)) << c.steps;
    }
}

// A supervisor killed outright (SIGKILL, the out-of-memory killer) takes
// its worker along through the parent-death signal, so the next start never
// adds a second worker; a handed-over worker outlives its launcher by
// design. The worker is the test's child once its launcher is gone.
TEST_F(Launcher, KilledSupervisorTakesItsWorkerAlong)
{
    pid_t launcher = start({}, env("global", "report,wait,exit:7"));
    pid_t worker = atoi(worker_report()["pid"].c_str());
    ASSERT_GT(worker, 0);
    ASSERT_EQ(kill(launcher, SIGKILL), 0);
    ASSERT_EQ(ends_within(launcher, 5), SIGKILL) << "the supervisor was not killed";
    // The worker ends through its SIGTERM handler, with the status it was
    // told to end with.
    EXPECT_EQ(kt::code(ends_within(worker, 5)), 7) << "the worker outlived its supervisor";
}

TEST_F(Launcher, HandedOverWorkerOutlivesTheLauncher)
{
    pid_t launcher = start({}, env("global:daemon", "report,takeover,wait,exit:7"));
    EXPECT_EQ(kt::code(ends_within(launcher, 5)), 0);
    pid_t worker = atoi(worker_report()["pid"].c_str());
    ASSERT_GT(worker, 0);
    EXPECT_EQ(ends_within(worker, 0.5), -1) << "the worker ended with its launcher";
    kill(worker, SIGTERM);
    EXPECT_EQ(kt::code(ends_within(worker, 5)), 7);
}

TEST_F(Launcher, SecondLauncherFindsTheFileBusy)
{
    pid_t first = start({}, env("global", "report,wait,exit:0"));
    auto r = worker_report();
    unlink(report_.c_str());
    kt::Run second = kt::run({kLauncher}, env("global", "report,exit:0"));
    EXPECT_EQ(kt::code(second.status), 1);
    EXPECT_FALSE(kt::exists(report_)) << "the second launcher started a worker";
    EXPECT_EQ(pidfstat(kPidFile.c_str()), first);
    kill(first, SIGTERM);
    EXPECT_EQ(kt::code(wait_for(first)), 0);
}

TEST_F(Launcher, StalePidFileIsTakenOver)
{
    // A pid that no longer exists: a child that has been reaped.
    pid_t dead = fork();
    if (dead == 0)
        _exit(0);
    waitpid(dead, nullptr, 0);
    char record[32];
    snprintf(record, sizeof record, "%10ld\n", (long)dead);
    kt::write_file(kPidFile, record);
    pid_t launcher = start({}, env("global:daemon", "report,takeover,wait,exit:0"));
    EXPECT_EQ(kt::code(wait_for(launcher)), 0);
    auto r = worker_report();
    EXPECT_EQ(pidfstat(kPidFile.c_str()), atoi(r["pid"].c_str()));
}

TEST_F(Launcher, NoWorkerOnPath)
{
    kt::ScratchDir empty;
    pid_t launcher = start({}, env("global", "exit:0", empty.path()));
    EXPECT_EQ(kt::code(wait_for(launcher)), 1);
    EXPECT_FALSE(kt::exists(kPidFile));
}

TEST_F(Launcher, HandOverStopsWhenThePidFileIsDeleted)
{
    pid_t launcher = start({}, env("global:daemon", "report,wait,exit:0"));
    auto r = worker_report();
    EXPECT_TRUE(alive(launcher));
    ASSERT_EQ(unlink(kPidFile.c_str()), 0);
    double t0 = now();
    EXPECT_EQ(kt::code(wait_for(launcher)), 0);
    EXPECT_LT(now() - t0, 2.0);
    EXPECT_FALSE(kt::exists(kPidFile));
    EXPECT_TRUE(alive(atoi(r["pid"].c_str()))) << "the worker goes on alone";
}

// The launcher's system-log lines, read from a datagram socket that stands
// in for /dev/log in a private mount namespace. Needs root.
TEST_F(Launcher, SystemLogLines)
{
    kt::ScratchDir dir;
    std::string out = dir / "log";
    std::string why;
    int status = kt::forked([&]() -> int {
        int s = kt::private_devlog(dir.path(), why);
        if (s < 0) {
            kt::write_file(out, why);
            return kt::kSkip;
        }
        // A busy pid file gives the launcher's own error line; a worker
        // that is not on PATH gives the spawned child's.
        kt::write_file(kPidFile, std::to_string(getpid()) + "\n");
        // The ident is argument 0 behind its last slash.
        kt::Run busy = kt::run({"bash", "-c", "exec -a /usr/sbin/kavreld-ident \"$0\"", kLauncher},
                               env("global", "exit:0"));
        unlink(kPidFile.c_str());
        kt::ScratchDir empty;
        kt::Run missing = kt::run({kLauncher}, env("global", "exit:0", empty.path()));
        std::string lines;
        char buf[2048];
        fcntl(s, F_SETFL, O_NONBLOCK);
        for (ssize_t n; (n = recv(s, buf, sizeof buf, 0)) > 0;)
            lines.append(buf, (size_t)n).push_back('\n');
        kt::write_file(out, std::to_string(kt::code(busy.status)) + " " +
                                std::to_string(kt::code(missing.status)) + "\n" + lines);
        return 0;
    });
    if (kt::code(status) == kt::kSkip)
        GTEST_SKIP() << "no private /dev/log here: " << kt::read_file(out);
    ASSERT_EQ(kt::code(status), 0);
    std::string log = kt::read_file(out);
    EXPECT_EQ(log.substr(0, 4), "1 1\n") << log;
    // Facility LOG_LPR (6 << 3) with LOG_ERR: <51>; the ident is argv[0]
    // behind its last slash, with the pid.
    std::smatch m;
    EXPECT_TRUE(std::regex_search(log, m, std::regex("<51>[^\n]* kavreld-ident\\[[0-9]+\\]: creation of pid file \"" +
                                                     kPidFile + "\" failed with 16\n")))
        << log;
    EXPECT_TRUE(std::regex_search(log, m, std::regex("<51>[^\n]* kavreld\\[[0-9]+\\]: execvp\\(kavrel\\) failed with 2\n")))
        << log;
}

// Neither a stop and a continue of the worker nor a SIGCHLD that another
// process sends is an end of the worker: the launcher goes on waiting for
// the take-over and leaves once it happened.
TEST_F(Launcher, HandOverSurvivesWhatIsNoEndOfTheWorker)
{
    for (bool stop : {true, false}) {
        const char *what = stop ? "worker stopped and continued" : "SIGCHLD sent to the launcher";
        unlink(report_.c_str());
        pid_t launcher = start({}, env("global:daemon", "report,cont,takeover,wait,exit:0"));
        auto r = worker_report();
        pid_t worker = atoi(r["pid"].c_str());
        if (stop) {
            ASSERT_EQ(kill(worker, SIGSTOP), 0);
            ASSERT_TRUE(eventually([&] { return proc_state(worker) == 'T'; }));
        } else {
            ASSERT_EQ(kill(launcher, SIGCHLD), 0);
            usleep(50000);
        }
        // The worker takes the file over once it is continued.
        ASSERT_EQ(kill(worker, SIGCONT), 0);
        int status = ends_within(launcher, 5);
        ASSERT_NE(status, -1) << what << ": the launcher still waits after the take-over";
        EXPECT_EQ(kt::code(status), 0) << what;
        EXPECT_EQ(pidfstat(kPidFile.c_str()), worker) << what;
        EXPECT_TRUE(alive(worker)) << what;
        kill(worker, SIGTERM);
        ASSERT_TRUE(eventually([&] { return !kt::exists(kPidFile); })) << what;
        EXPECT_NE(ends_within(worker, 5), -1) << what;
    }
}

// Whichever standard descriptors were closed when it started, the
// supervisor ends up with "/dev/null" on all three, and still supervises.
TEST_F(Launcher, SupervisorNullsEveryStandardDescriptorWhateverWasClosed)
{
    std::vector<std::vector<int>> closed = {{0}, {1}, {2}, {0, 1}, {0, 2}, {1, 2}, {0, 1, 2}};
    for (const auto &fds : closed) {
        std::string which;
        for (int fd : fds)
            which += std::to_string(fd) + " ";
        unlink(report_.c_str());
        pid_t launcher = start({}, env("global", "report,wait,exit:0"), [&] {
            for (int fd : fds)
                close(fd);
        });
        worker_report();
        bool all_null = eventually([&] {
            for (int fd = 0; fd <= 2; fd++)
                if (fd_target(launcher, fd) != "/dev/null")
                    return false;
            return true;
        });
        EXPECT_TRUE(all_null) << "closed at start: " << which << "-> 0 " << fd_target(launcher, 0)
                              << ", 1 " << fd_target(launcher, 1) << ", 2 " << fd_target(launcher, 2);
        kill(launcher, SIGTERM);
        EXPECT_EQ(kt::code(wait_for(launcher)), 0) << "closed at start: " << which;
    }
}

// The fork is held back in the kernel by a tracer while SIGTERM arrives:
// the signal waits until the worker is known, then goes on to it.
TEST_F(Launcher, SigtermWhileTheForkIsHeldBackReachesTheWorker)
{
    kt::Run check = kt::run({"strace", "-o", "/dev/null", "true"});
    if (kt::code(check.status) != 0)
        GTEST_SKIP() << "strace cannot trace here: " << check.err;
    const double delay = 3;
    std::vector<std::string> e = env("global", "report,wait,exit:3");
    if (KT_ASAN) {
        // A traced process cannot run the leak check at its exit.
        const char *opts = getenv("ASAN_OPTIONS");
        e.push_back(std::string("ASAN_OPTIONS=") + (opts != nullptr ? opts : "") + ":detect_leaks=0");
    }
    double t0 = now();
    pid_t launcher = start({}, e, {},
                           {"strace", "-D", "-qq", "-o", "/dev/null", "-e", "trace=clone,clone3",
                            "-e", "inject=clone:delay_exit=" + std::to_string((int)(delay * 1e6))});
    auto r = worker_report();
    pid_t worker = atoi(r["pid"].c_str());
    ASSERT_EQ(kill(launcher, SIGTERM), 0);
    // The fork began after t0 and is held for `delay`: a signal sent before
    // t0 + delay certainly found it held. Later, on a slow machine, it met
    // a plain supervisor, which is not what this test is about.
    double sent = now() - t0;
    int status = ends_within(launcher, delay + 10);
    ASSERT_NE(status, -1) << "the launcher never ended";
    if (sent >= delay)
        GTEST_SKIP() << "the worker reported " << sent << " s after the start, too late to signal "
                     << "while the fork was held back (" << delay << " s)";
    EXPECT_EQ(kt::code(status), 1) << "the worker's status 3 is the launcher's 1";
    waitpid(worker, nullptr, WNOHANG);
    EXPECT_FALSE(alive(worker)) << "the worker was left running";
    EXPECT_FALSE(kt::exists(kPidFile));
}

// Takes CAP_DAC_OVERRIDE out of every set an exec could bring it back
// from: root's exec grants what the bounding or the inheritable set holds,
// anyone's what the ambient set holds. False when one of them refuses.
bool drop_dac_override()
{
    if (geteuid() == 0 && prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) != 0)
        return false;
    if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL)
        return false;
    __user_cap_header_struct head = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &head, data) != 0)
        return false;
    data[CAP_TO_INDEX(CAP_DAC_OVERRIDE)].inheritable &= ~CAP_TO_MASK(CAP_DAC_OVERRIDE);
    return syscall(SYS_capset, &head, data) == 0;
}

// A pid file that the launcher may not write belongs to another user's
// launcher: leave at once, quietly, with 0. Root is made to obey the file's
// mode by dropping the capability that overrides it.
TEST_F(Launcher, PidFileItMayNotWriteEndsQuietly)
{
    with_log([&] {
        std::string record = kt::pid_record(kt::dead_pid());
        kt::write_file(kPidFile, record, 0444);
        chmod(kPidFile.c_str(), 0444);
        pid_t launcher = start({}, env("global:daemon", "report,takeover,wait,exit:0"), [] {
            if (!drop_dac_override())
                _exit(kt::kSkip);
        });
        int status = wait_for(launcher);
        ASSERT_NE(kt::code(status), kt::kSkip) << "the capability could not be dropped";
        EXPECT_EQ(kt::code(status), 0);
        EXPECT_EQ(logged(), "");
        // This process is a subreaper and the launcher is its only child, so
        // every worker the launcher left came back here: none, whether it
        // has reported yet or not, means no child at all.
        errno = 0;
        EXPECT_TRUE(waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD) << "a worker was left";
        EXPECT_FALSE(kt::exists(report_)) << "a worker was started";
        EXPECT_EQ(kt::read_file(kPidFile), record);
    });
}

// Why the launcher ends, in one line of the system log with the worker's pid
// (LOG_LPR: <51> for an error, <53> for a notice); a hand-over says nothing.
// The statuses of a start that failed say what they mean, whatever became
// of the spawned child's own line.
TEST_F(Launcher, SystemLogSaysHowTheWorkerEnded)
{
    kt::ScratchDir missing, noexec;
    kt::write_file(noexec / "kavrel", "#!/bin/sh\n", 0644);
    with_log([&] {
        struct {
            const char *svc, *steps;
            // PATH, when the worker is not the test worker (no report, W is
            // any pid)
            const char *path;
            bool sigterm;
            int status;
            const char *line;
        } cases[] = {
            {"global:daemon", "report,exit:3", nullptr, false, 1, "<51>.* kavreld\\[L\\]: worker W exited with status 3"},
            {"global", "report,wait,killself", nullptr, true, 1, "<51>.* kavreld\\[L\\]: worker W killed by signal 9"},
            {"global", "report,wait,exit:0", nullptr, true, 0, "<53>.* kavreld\\[L\\]: worker W exited with status 0"},
            {"global", "report,exit:1", nullptr, false, 1,
             "<51>.* kavreld\\[L\\]: worker W exited with status 1 \\(kavrel failed, or its descriptors could not be set up\\)"},
            {"global", "exit:0", missing.path().c_str(), false, 1,
             "<51>.* kavreld\\[[0-9]+\\]: execvp\\(kavrel\\) failed with 2\n"
             "<51>.* kavreld\\[L\\]: worker W exited with status 69 \\(kavrel not found on PATH\\)"},
            {"global:daemon", "exit:0", noexec.path().c_str(), false, 1,
             "<51>.* kavreld\\[[0-9]+\\]: execvp\\(kavrel\\) failed with 13\n"
             "<51>.* kavreld\\[L\\]: worker W exited with status 71 \\(kavrel could not be run\\)"},
        };
        for (auto &c : cases) {
            unlink(report_.c_str());
            pid_t launcher = start({}, env(c.svc, c.steps, c.path != nullptr ? c.path : ""));
            std::string worker = "[0-9]+";
            if (c.path == nullptr)
                worker = worker_report()["pid"];
            if (c.sigterm)
                kill(launcher, SIGTERM);
            EXPECT_EQ(kt::code(wait_for(launcher)), c.status) << c.steps;
            std::string want = std::regex_replace(std::regex_replace(c.line, std::regex("L"), std::to_string(launcher)),
                                                  std::regex("W"), worker);
            std::string log = logged();
            EXPECT_TRUE(std::regex_match(log, std::regex(want + "\n"))) << c.steps << ":\n" << log;
        }

        unlink(report_.c_str());
        pid_t launcher = start({}, env("global:daemon", "report,takeover,wait,exit:0"));
        EXPECT_EQ(kt::code(wait_for(launcher)), 0);
        auto r = worker_report();
        EXPECT_EQ(logged(), "") << "a completed hand-over";
        // The worker holds the file now: it must be gone with it before the
        // next test makes a file of that name.
        pid_t worker = atoi(r["pid"].c_str());
        ASSERT_TRUE(alive(worker));
        kill(worker, SIGTERM);
        EXPECT_TRUE(eventually([&] { return !kt::exists(kPidFile); }))
            << "the worker's exit removes the file it took over";
        // The rest of its exit is not cut short by the clean-up.
        EXPECT_NE(ends_within(worker, 5), -1);
    });
}

// For a start() prep: the launcher inherits a child of its starter's, as
// from "sh -c 'job & exec kavreld'", which ends half a second later.
void inherit_a_child()
{
    if (fork() == 0) {
        usleep(500000);
        _exit(0);
    }
}

// An inherited child that ends is collected and nothing else happens: a
// supervisor stays with its file and its worker, a hand-over still waits
// for the take-over.
TEST_F(Launcher, InheritedChildThatEndsIsNoEndOfTheWorker)
{
    for (bool handover : {false, true}) {
        const char *what = handover ? "hand-over" : "supervisor";
        unlink(report_.c_str());
        pid_t launcher = start({}, env(handover ? "global:daemon" : "global",
                                       handover ? "report,sleep:1000,takeover,wait,exit:0" : "report,wait,exit:0"),
                               inherit_a_child);
        auto r = worker_report();
        pid_t worker = atoi(r["pid"].c_str());
        if (handover) {
            EXPECT_EQ(kt::code(ends_within(launcher, 5)), 0) << what;
            EXPECT_EQ(pidfstat(kPidFile.c_str()), worker) << what << ": the take-over failed";
            EXPECT_TRUE(alive(worker)) << what;
            kill(worker, SIGTERM);
            // The worker, ours since the launcher left, is waited for: the
            // file goes early in its exit, and the rest of that exit is not
            // to be cut short by the clean-up.
            EXPECT_EQ(kt::code(ends_within(worker, 5)), 0) << what;
            EXPECT_FALSE(kt::exists(kPidFile)) << what;
            continue;
        }
        EXPECT_EQ(ends_within(launcher, 1.0), -1) << what << ": the launcher ended with its other child";
        EXPECT_EQ(pidfstat(kPidFile.c_str()), launcher) << what;
        EXPECT_TRUE(alive(worker)) << what;
        EXPECT_EQ(children_of(launcher), std::vector<pid_t>{worker}) << what << ": the other child was not collected";
        kill(launcher, SIGTERM);
        EXPECT_EQ(kt::code(ends_within(launcher, 5)), 0) << what;
        EXPECT_FALSE(kt::exists(kPidFile)) << what;
    }
}

// Process 1 of a pid namespace, as in a container, is given every orphan of
// the worker: one that ends takes neither the launcher nor (with it) the
// worker away, and is collected.
TEST_F(Launcher, AsProcessOneOfAPidNamespaceOrphansEndQuietly)
{
    with_log([&] {
        if (unshare(CLONE_NEWPID) != 0) {
            skip_ = std::string("no pid namespace here: ") + strerror(errno);
            return;
        }
        // The first child is process 1 of the new namespace.
        pid_t launcher = start({}, env("global", "report,orphan:200,wait,exit:0"), only_std_fds);
        auto r = worker_report(false);
        EXPECT_EQ(r["ppid"], "1");
        EXPECT_EQ(ends_within(launcher, 1.0), -1) << "the orphan's end ended the launcher";
        std::vector<pid_t> kids = children_of(launcher);
        ASSERT_EQ(kids.size(), 1u) << "the orphan was not collected";
        EXPECT_TRUE(alive(kids[0]));
        EXPECT_EQ(kt::read_file(kPidFile), kt::pid_record(1));
        EXPECT_EQ(logged(), "");
        kill(launcher, SIGTERM);
        EXPECT_EQ(kt::code(ends_within(launcher, 5)), 0);
        EXPECT_FALSE(kt::exists(kPidFile));
    });
}

// Signals blocked, an alarm pending or hang-ups ignored by whoever started
// the launcher. Blocked ones are taken back, the alarm is cancelled, and
// SIGHUP, SIGINT and SIGQUIT ignored at start stay ignored, even after a
// forwarded signal; the worker starts with nothing ignored.
TEST_F(Launcher, SignalStateInheritedAtStart)
{
    auto block = [](int sig) {
        return [sig] {
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, sig);
            sigprocmask(SIG_BLOCK, &set, nullptr);
        };
    };
    auto ignore = [](int sig) { return [sig] { signal(sig, SIG_IGN); }; };
    // The worker ignores SIGPIPE, so that one can be forwarded to it before
    // the signal that the launcher must still ignore.
    const char *survivor = "ignore:13,report,wait,exit:0";
    struct {
        const char *what;
        std::function<void()> prep;
        const char *steps;
        std::vector<int> sent; // to the launcher, in this order
        int status;            // the launcher's, or -1: still supervising
        double watch;          // seconds it is watched for
    } cases[] = {
        {"SIGCHLD blocked", block(SIGCHLD), "report,exit:3", {}, 1, 5},
        {"SIGTERM blocked", block(SIGTERM), "report,wait,exit:0", {SIGTERM}, 0, 5},
        {"alarm(1) pending", [] { alarm(1); }, "report,wait,exit:0", {}, -1, 1.5},
        {"SIGHUP ignored", ignore(SIGHUP), survivor, {SIGPIPE, SIGHUP}, -1, 0.5},
        {"SIGINT ignored", ignore(SIGINT), survivor, {SIGPIPE, SIGINT}, -1, 0.5},
        {"SIGQUIT ignored", ignore(SIGQUIT), survivor, {SIGPIPE, SIGQUIT}, -1, 0.5},
        // Passed on to a worker that has no handler for it: the worker ends
        // by it, and the launcher, asked to stop, ends by it too.
        {"SIGHUP caught", {}, "report,wait,exit:0", {SIGHUP}, -1000 - SIGHUP, 5},
    };
    for (auto &c : cases) {
        unlink(report_.c_str());
        pid_t launcher = start({}, env("global", c.steps), c.prep);
        auto r = worker_report();
        pid_t worker = atoi(r["pid"].c_str());
        // Signals 32 and 33 belong to the C library, which lets no program
        // reset them: whoever started the test may have left them ignored.
        EXPECT_EQ(strtoull(r["sigign"].c_str(), nullptr, 16) & 0x7fffffffull, 0u)
            << c.what << ": the worker starts with ignored signals " << r["sigign"];
        for (int sig : c.sent) {
            kill(launcher, sig);
            usleep(100000);
        }
        if (c.status != -1) {
            EXPECT_EQ(kt::code(ends_within(launcher, c.watch)), c.status) << c.what;
        } else {
            EXPECT_EQ(ends_within(launcher, c.watch), -1) << c.what << ": the launcher ended";
            EXPECT_TRUE(alive(worker)) << c.what;
            EXPECT_EQ(pidfstat(kPidFile.c_str()), launcher) << c.what;
            kill(launcher, SIGTERM);
            EXPECT_EQ(kt::code(ends_within(launcher, 5)), 0) << c.what;
        }
        EXPECT_TRUE(eventually([&] { return !alive(worker); })) << c.what << ": the worker was left running";
        EXPECT_FALSE(kt::exists(kPidFile)) << c.what;
    }
}

// With a file-size limit below the pid file's record, writing it raises
// SIGXFSZ before there is a worker: a failed start, said in the log. The
// empty file the failed write left goes; a stale record the launcher could
// not write over is no file of its own and stays as it was.
TEST_F(Launcher, FaultSignalBeforeTheWorkerFailsTheStart)
{
    with_log([&] {
        for (bool stale : {false, true}) {
            const char *what = stale ? "a short stale record" : "no file";
            std::string record = std::to_string(kt::dead_pid()) + "\n";
            if (stale)
                kt::write_file(kPidFile, record);
            pid_t launcher = start({}, env("global", "report,wait,exit:0"), [] {
                struct rlimit fsize;
                getrlimit(RLIMIT_FSIZE, &fsize);
                fsize.rlim_cur = 0;
                setrlimit(RLIMIT_FSIZE, &fsize);
            });
            EXPECT_EQ(kt::code(ends_within(launcher, 5)), 1) << what;
            std::string log = logged();
            EXPECT_TRUE(std::regex_match(log, std::regex("<51>.* kavreld\\[" + std::to_string(launcher) +
                                                         "\\]: signal 25 before the worker was started\n")))
                << what << ":\n" << log;
            if (stale)
                EXPECT_EQ(kt::read_file(kPidFile), record) << what;
            else
                EXPECT_FALSE(kt::exists(kPidFile)) << what;
            EXPECT_FALSE(kt::exists(report_)) << what << ": a worker was started";
            unlink(kPidFile.c_str());
        }
    });
}

// An inherited child that ends while the launcher makes its pid file, with
// no worker yet: its SIGCHLD comes once the file is made, finds it and then
// no other child, and the start goes on.
TEST_F(Launcher, InheritedChildThatEndsBeforeTheWorkerStarts)
{
    kt::Pipe go;
    int held = -1;
    pid_t launcher = start_held_in_creation("report,wait,exit:0", &held, [&] {
        if (fork() == 0) {
            go.close_w();
            char c;
            _exit(read(go.r, &c, 1) < 0 ? 1 : 0);
        }
    });
    std::vector<pid_t> kids = launcher != -1 ? children_of(launcher) : std::vector<pid_t>{};
    go.close_w();
    bool ended = kids.size() == 1 && eventually([&] { return proc_state(kids[0]) == 'Z'; });
    close(held);
    ASSERT_NE(launcher, -1) << "the launcher never opened its pid file";
    ASSERT_TRUE(ended) << "the inherited child did not end";
    if (!eventually([&] { return kt::exists(report_); }, 2) && gave_up_waiting())
        GTEST_SKIP() << "the launcher gave up waiting for the lock before the child had ended";
    auto r = worker_report();
    EXPECT_EQ(ends_within(launcher, 0.3), -1) << "the launcher ended";
    EXPECT_EQ(children_of(launcher), std::vector<pid_t>{atoi(r["pid"].c_str())});
    kill(launcher, SIGTERM);
    EXPECT_EQ(kt::code(ends_within(launcher, 5)), 0);
    EXPECT_FALSE(kt::exists(kPidFile));
}

// A signal that comes while the launcher makes its pid file waits for the
// file and finds no worker: a request to terminate ends it with 0, any other
// of the forwarded signals with 1 and a line. The file goes either way.
TEST_F(Launcher, SignalBeforeTheWorkerExists)
{
    with_log([&] {
        struct {
            int sig, status;
            bool line;
        } cases[] = {
            {SIGTERM, 0, false},
            {SIGHUP, 0, false},
            {SIGPIPE, 1, true},
            {SIGSEGV, 1, true},
        };
        for (auto &c : cases) {
            unlink(report_.c_str());
            int held = -1;
            pid_t launcher = start_held_in_creation("report,wait,exit:0", &held);
            if (launcher != -1)
                kill(launcher, c.sig);
            close(held);
            ASSERT_NE(launcher, -1) << "the launcher never opened its pid file";
            EXPECT_EQ(kt::code(ends_within(launcher, 5)), c.status) << strsignal(c.sig);
            if (gave_up_waiting()) {
                skip_ = "the launcher gave up waiting for the lock";
                return;
            }
            EXPECT_FALSE(kt::exists(kPidFile)) << strsignal(c.sig);
            EXPECT_FALSE(kt::exists(report_)) << strsignal(c.sig) << ": a worker was started";
            std::string want = c.line ? "<51>.* kavreld\\[" + std::to_string(launcher) + "\\]: signal " +
                                            std::to_string(c.sig) + " before the worker was started\n"
                                      : "";
            std::string log = logged();
            EXPECT_TRUE(std::regex_match(log, std::regex(want))) << strsignal(c.sig) << ":\n" << log;
        }
    });
}

// A worker that dumps core: the line names its signal, not the raw status
// (134) that the core-dump bit makes of it. The core lands in the worker's
// working folder, a scratch one.
TEST_F(Launcher, LogNamesTheSignalOfAWorkerThatDumpedCore)
{
    std::string pattern = kt::read_file("/proc/sys/kernel/core_pattern");
    if (pattern.empty() || pattern[0] == '|' || pattern.find('/') != std::string::npos)
        GTEST_SKIP() << "core files do not land in the working folder here: core_pattern is " << pattern;
    kt::ScratchDir cores;
    with_log([&] {
        pid_t launcher = start({}, env("global", "report,abort"), [&] {
            if (chdir(cores.path().c_str()) != 0)
                _exit(126);
        });
        std::string worker = worker_report()["pid"];
        EXPECT_EQ(kt::code(ends_within(launcher, 20)), 1);
        ASSERT_FALSE(kt::names_in(cores.path()).empty()) << "no core was dumped";
        std::string log = logged();
        EXPECT_TRUE(std::regex_match(log, std::regex("<51>.* kavreld\\[" + std::to_string(launcher) +
                                                     "\\]: worker " + worker + " killed by signal 6\n")))
            << log;
    });
}

} // namespace
