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

// Only an ended worker ends the launcher. A stop or a continue brings no
// SIGCHLD (SA_NOCLDSTOP), and one that another process sent finds nothing
// to collect: the launcher must not sit in a blocking wait() until the
// worker ends, so it goes on with what it was doing.
void reapchld(int)
{
    int status = 0;
    int outcome = 1;
    pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid == 0)
        return;
    // The one line that says why the launcher ends, before it does: under a
    // service manager it is all that ties the unit's failure to the worker.
    if (pid == -1) {
        _emsg("wait() failed with %d", errno);
    } else if (WIFSIGNALED(status)) {
        _emsg("worker %d killed by signal %d", (int)pid, WTERMSIG(status));
    } else if (WEXITSTATUS(status) != 0) {
        _emsg("worker %d exited with status %d", (int)pid, WEXITSTATUS(status));
    } else {
        _note("worker %d exited with status 0", (int)pid);
        outcome = 0;
    }
    // A worker that took the file over before it ended keeps it: only a file
    // that still names the launcher goes with the launcher's exit.
    if (handover && kHasPidFile && pidfstat(kPidFile) != getpid())
        pidflock(kPidFile, PIDF_DETACH);
    _exitx(outcome);
}

// A standard descriptor closed at start would be taken by the system log's
// socket or the pid file, and later by the supervisor's "/dev/null", which
// pstack cannot spread from 1 or 2: give each closed one "/dev/null" first,
// so whatever the launcher opens lies above them.
void open_std_fds()
{
    int fd;
    while ((fd = open("/dev/null", O_RDWR)) >= 0 && fd <= 2) {
    }
    if (fd > 2)
        close(fd);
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

// The worker's vector: "kavreld2", then the launcher's own arguments from
// element 1 on, unchanged, then the closing null.
[[noreturn]] void start_worker(int argc, char **argv)
{
    int given = argc > 1 ? argc - 1 : 0;
    char *vector[given + 2];
    vector[0] = const_cast<char *>("kavreld2");
    for (int i = 0; i < given; i++)
        vector[i + 1] = argv[i + 1];
    vector[given + 1] = nullptr;

    // No handler may run between the fork and the store of the worker's
    // pid: fwdsig then sees either no worker or the whole record, and a
    // SIGCHLD of a worker that ends at once waits for the record.
    sigset_t saved;
    sigxblock(&saved);
    int rc = pspawn(&worker, PS_SETSID | PS_ARGV | (handover ? 0 : PS_PDEATHSIG), "kavrel", vector);
    int err = errno;
    sigprocmask(SIG_SETMASK, &saved, nullptr);
    if (rc == -1)
        fail("pspawn() failed with %d", err);

    if (!handover) {
        int fd = open("/dev/null", O_RDWR);
        if (fd >= 0)
            pstack(nullptr, fd, fd, fd);
        // Only the handlers end the supervisor.
        for (;;)
            sleepx(0x7fffffff);
    }
    if (kHasPidFile) {
        pid_t self = getpid();
        do
            sleepx(200);
        while (pidfstat(kPidFile) == self);
        pidflock(kPidFile, PIDF_DETACH);
    }
    exit(0);
}

[[noreturn]] void run(int argc, char **argv)
{
    if (kHasPidFile && pidflock(kPidFile, PIDF_CREATE) == -1) {
        // A pid file this process may not even open for writing belongs to
        // a launcher of another user: leave quietly.
        if (errno == EEXIST)
            exit(0);
        fail("creation of pid file \"%s\" failed with %d", kPidFile, errno);
    }
    start_worker(argc, argv);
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
    struct sigaction chld = {};
    chld.sa_handler = reapchld;
    sigemptyset(&chld.sa_mask);
    chld.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    sigaction(SIGCHLD, &chld, nullptr);
    if (getxenv("KAVREL_SVC", ":", "global", nullptr) == nullptr) {
        // In the terminal's foreground group the message reaches the
        // terminal rather than the system log.
        setcpgrp();
        fail("improper invocation.");
    }
    open_std_fds();
    openlog(log_ident(argc, argv), LOG_PID | LOG_NDELAY, LOG_LPR);
    xstdmsgctl(MSG_SYSLOG);
    run(argc, argv);
}
