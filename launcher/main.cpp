// The launcher daemon: takes the pid file, starts the worker program in a
// new session, and either hands the pid file over to it and leaves, or stays
// as its supervisor and ends with its outcome.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include "kavrel.h"

#ifndef KAVREL_PIDFILE_PATH
#define KAVREL_PIDFILE_PATH "/var/run/kavreld.pid"
#endif

namespace {

constexpr const char kPidFile[] = KAVREL_PIDFILE_PATH;
constexpr bool kHasPidFile = sizeof(kPidFile) > 1;

// Set before any handler is installed and read by the handlers: the
// hand-over flag, and the worker, whose pid stays -1 until it exists.
constinit int handover = 0;
constinit pproc worker = {-1, nullptr, nullptr, nullptr};

void fwdsig(int sig)
{
    pid_t pid = worker.pid;
    if (pid == -1 || pid == 0)
        _exitx(0);
    kill(pid, sig);
    sigxkill(fwdsig);
}

void reapchld(int)
{
    int status = 0;
    int outcome = 1;
    if (wait(&status) != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
        outcome = 0;
    _exitx(outcome);
}

const char *log_ident(int argc, char **argv)
{
    if (argc <= 0 || argv == nullptr || argv[0] == nullptr)
        return "kavreld";
    const char *slash = strrchr(argv[0], '/');
    return slash != nullptr ? slash + 1 : argv[0];
}

bool wants_version(int argc, char **argv)
{
    for (int i = 1; i < argc && argv[i] != nullptr && argv[i][0] == '-'; i++)
        if (argv[i][1] == 'v')
            return true;
    return false;
}

[[noreturn]] void run(int, char **)
{
    fail("the worker start is not built yet");
}

} // namespace

extern "C" KAVREL_API int main(int argc, char **argv)
{
    (void)suid(0);
    if (wants_version(argc, argv)) {
        note("kavreld version %d.%d.%d.%d (%s)", nVersion[0], nVersion[1],
             nVersion[2], nVersion[3], strRevision);
        return 0;
    }
    handover = getxenv("KAVREL_SVC", ":", "daemon", nullptr) != nullptr ? 1 : 0;
    worker.pid = -1;
    sigxkill(fwdsig);
    signal(SIGCHLD, reapchld);
    if (getxenv("KAVREL_SVC", ":", "global", nullptr) == nullptr) {
        // In the terminal's foreground group the message reaches the
        // terminal rather than the system log.
        setcpgrp();
        fail("improper invocation.");
    }
    openlog(log_ident(argc, argv), LOG_PID | LOG_NDELAY, LOG_LPR);
    xstdmsgctl(MSG_SYSLOG);
    run(argc, argv);
}
