// What becomes of the worker when its launcher ends: a supervisor killed
// outright takes its worker with it, a launcher that handed over leaves
// its worker running. The real kavreld runs against the test pid file.
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <time.h>

#include <string>
#include <vector>

#include "testutil.h"

namespace {

const std::string kPidFile = KAVREL_TEST_PIDFILE;
const std::string kLauncher = std::string(KAVREL_BUILD_DIR) + "/kavreld";
const std::string kWorkerDir = std::string(KAVREL_HELPERS_DIR) + "/kavrel.d";

using kt::eventually;
using kt::now;

// The test process is a subreaper, so an orphaned worker becomes its child:
// a worker that has ended can be told from one that runs by reaping it.
class LauncherWorkerEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        unlink(kPidFile.c_str());
        report_ = scratch_ / "report";
    }
    void TearDown() override
    {
        // Newest first: a worker goes before its launcher (see Launcher).
        for (auto it = started_.rbegin(); it != started_.rend(); ++it)
            kill(*it, SIGKILL);
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        unlink(kPidFile.c_str());
        prctl(PR_SET_CHILD_SUBREAPER, 0);
    }

    pid_t start(const std::string &svc, const std::string &steps)
    {
        fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            setenv("LD_LIBRARY_PATH", KAVREL_TESTLIB_DIR, 1);
            setenv("PATH", (kWorkerDir + ":/usr/bin:/bin").c_str(), 1);
            setenv("KAVREL_TEST_WORKER", steps.c_str(), 1);
            setenv("KAVREL_TEST_REPORT", report_.c_str(), 1);
            setenv("KAVREL_TEST_PIDFILE", kPidFile.c_str(), 1);
            setenv("KAVREL_SVC", svc.c_str(), 1);
            execl(kLauncher.c_str(), kLauncher.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        started_.push_back(pid);
        return pid;
    }

    pid_t worker()
    {
        if (!eventually([&] { return kt::exists(report_); }))
            return -1;
        std::string r = kt::read_file(report_);
        size_t at = r.find("pid=");
        pid_t pid = at == std::string::npos ? -1 : atoi(r.c_str() + at + 4);
        started_.push_back(pid);
        return pid;
    }

    // The worker's wait status once it has ended within the time, else -1.
    int ends_within(pid_t pid, double seconds)
    {
        int status = -1;
        if (!eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, seconds))
            return -1;
        return status;
    }

    kt::ScratchDir scratch_;
    std::string report_;
    std::vector<pid_t> started_;
};

TEST_F(LauncherWorkerEnd, KilledSupervisorTakesItsWorkerAlong)
{
    pid_t launcher = start("global", "report,wait,exit:7");
    pid_t w = worker();
    ASSERT_GT(w, 0) << "the worker never reported";
    ASSERT_EQ(kill(launcher, SIGKILL), 0);
    ASSERT_EQ(ends_within(launcher, 5), SIGKILL) << "the supervisor was not killed";
    // The worker ends through its SIGTERM handler, with the status it was
    // told to end with.
    int status = ends_within(w, 5);
    EXPECT_EQ(kt::code(status), 7) << "the worker outlived its supervisor";
}

TEST_F(LauncherWorkerEnd, HandedOverWorkerOutlivesTheLauncher)
{
    pid_t launcher = start("global:daemon", "report,takeover,wait,exit:7");
    EXPECT_EQ(kt::code(ends_within(launcher, 5)), 0);
    pid_t w = worker();
    ASSERT_GT(w, 0) << "the worker never reported";
    EXPECT_EQ(ends_within(w, 0.5), -1) << "the worker ended with its launcher";
    kill(w, SIGTERM);
    EXPECT_EQ(kt::code(ends_within(w, 5)), 7);
}

} // namespace
