// The launcher daemon: takes the pid file, starts the worker program in a
// new session, and either hands the pid file over to it and leaves, or stays
// as its supervisor and ends with its outcome.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include "kavrel.h"
#include "base/guard.h"
#include "base/sigclasses.h"

#ifndef KAVREL_PIDFILE_PATH
#define KAVREL_PIDFILE_PATH "/var/run/kavreld.pid"
#endif

namespace {

constexpr const char kPidFile[] = KAVREL_PIDFILE_PATH;
constexpr bool kHasPidFile = sizeof(kPidFile) > 1;
constexpr const char kWorker[] = "kavrel";

// sigxkill gives fwdsig the members of kavrel::kKillClasses; those of
// SIGX_TERM are the requests to terminate, the others report a failure.

// Ignored at start, these stay ignored, as they have in Unix programs for
// ever: "nohup kavreld" survives the hang-up, "kavreld &" from a script the
// script's interrupt.
constexpr int kKeptIgnored[] = {SIGHUP, SIGINT, SIGQUIT};

// Set before any handler is installed and read by the handlers: the
// hand-over flag and the signals of kKeptIgnored that were ignored at start
// (a bit each), of the type the language gives an object a handler reads;
// and the worker, whose pid stays -1 until it exists. The worker's record
// is more than a sig_atomic_t holds: pspawn fills it with every signal
// blocked, and the system call that unblocks them comes after the stores,
// so a handler finds either no worker or the whole record.
constinit volatile sig_atomic_t handover = 0;
constinit volatile sig_atomic_t ignored_at_start = 0;
constinit pproc worker = {-1, nullptr, nullptr, nullptr};
// The last request to stop (SIGTERM, SIGINT or SIGHUP) that fwdsig passed
// on to the worker, 0 before any; written and read by the handlers only.
constinit volatile sig_atomic_t stop_passed_on = 0;

// A request to stop that the launcher ends by itself when the worker ends by
// it: a service manager that asked for the stop sees it done, not a failure.
// SIGQUIT is left out: it asks for a core, and a core is a failure.
bool is_stop_request(int sig)
{
    return sig == SIGTERM || sig == SIGINT || sig == SIGHUP;
}

bool is_termination(int sig)
{
    return kavrel::in_classes(sig, SIGX_TERM);
}

void fwdsig(int sig);

// fwdsig for the fourteen, but what was ignored at start is ignored again
// before any signal can reach the handler: one that arrives meanwhile waits
// in the mask and is discarded by the SIG_IGN.
void catch_signals()
{
    sigset_t saved;
    sigxblock(&saved);
    sigxkill(fwdsig);
    for (int sig : kKeptIgnored)
        if (ignored_at_start & (1 << sig))
            signal(sig, SIG_IGN);
    sigprocmask(SIG_SETMASK, &saved, nullptr);
}

void fwdsig(int sig)
{
    pid_t pid = worker.pid;
    if (pid == -1 || pid == 0) {
        // Asked to stop before there is anything to stop: a success. A
        // failure signal (the file-size limit hit by the pid file's record,
        // say) is a failed start and says so. The exit removes the pid
        // file; one whose record could not be written is gone already.
        if (is_termination(sig))
            _exitx(0);
        _emsg("signal %d before the worker was started", sig);
        _exitx(1);
    }
    kavrel::ErrnoKeeper keep;
    if (is_stop_request(sig))
        stop_passed_on = sig;
    kill(pid, sig);
    // signal(), which sigxkill uses, may reset a handler to the default as
    // it runs (System V semantics; this C library keeps it), so the handlers
    // go in again and a second signal is forwarded like the first.
    catch_signals();
}

// The worker ended by the request to stop that the launcher passed on to
// it: the launcher ends the same way, after its cleanup (the pid file goes),
// so that whoever asked sees the stop it asked for. A worker that ended by
// that signal from elsewhere, or by another, is the worker's own failure.
[[noreturn]] void end_by_stop_request(int sig)
{
    _docleanup();
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, nullptr);
    signal(sig, SIG_DFL);
    kill(getpid(), sig);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    _exit(1);
}

// The launcher's own line about the worker's end: under a service manager
// the spawned child's "execvp" line may come too late to be tied to the
// unit, so this one says what the statuses of a failed start mean. A worker
// that ran may end with 1 for reasons of its own.
void log_exit(pid_t pid, int code)
{
    switch (code) {
    case 0:
        _note("worker %d exited with status 0", (int)pid);
        break;
    case 69:
        _emsg("worker %d exited with status 69 (%s not found on PATH)", (int)pid, kWorker);
        break;
    case 71:
        _emsg("worker %d exited with status 71 (%s could not be run)", (int)pid, kWorker);
        break;
    case 1:
        _emsg("worker %d exited with status 1 (%s failed, or its descriptors could not be set up)",
              (int)pid, kWorker);
        break;
    default:
        _emsg("worker %d exited with status %d", (int)pid, code);
        break;
    }
}

// Only the worker's end ends the launcher. Other children come to it too:
// those it inherited across exec, and every orphan of the worker when it is
// process 1 of a pid namespace or a subreaper. Each ended one is collected,
// and nothing else happens unless it was the worker. A stop or a continue
// brings no SIGCHLD (SA_NOCLDSTOP), and one that another process sent finds
// nothing to collect: the launcher must not sit in a blocking wait() until
// the worker ends, so it goes on with what it was doing.
void reapchld(int)
{
    kavrel::ErrnoKeeper keep;
    int status = 0;
    pid_t pid;
    for (;;) {
        pid = waitpid(-1, &status, WNOHANG);
        if (pid == 0 || (pid == -1 && errno == ECHILD && worker.pid <= 0))
            return;
        if (pid == -1 || pid == worker.pid)
            break;
    }
    int outcome = 1;
    // A supervisor's stop that was asked for; in hand-over mode the launcher
    // keeps the statuses 0 and 1 until it leaves.
    bool asked =
        !handover && pid != -1 && WIFSIGNALED(status) && WTERMSIG(status) == stop_passed_on;
    // The one line that says why the launcher ends, before it does: under a
    // service manager it is all that ties the unit's failure to the worker.
    if (pid == -1) {
        _emsg("wait() failed with %d", errno);
    } else if (asked) {
        _note("worker %d stopped by signal %d, passed on as asked", (int)pid, WTERMSIG(status));
    } else if (WIFSIGNALED(status)) {
        _emsg("worker %d killed by signal %d", (int)pid, WTERMSIG(status));
    } else {
        log_exit(pid, WEXITSTATUS(status));
        outcome = WEXITSTATUS(status) != 0 ? 1 : 0;
    }
    // A worker that took the file over before it ended keeps it: only a file
    // that still names the launcher goes with the launcher's exit.
    if (handover && kHasPidFile && pidfstat(kPidFile) != getpid())
        pidflock(kPidFile, PIDF_DETACH);
    if (asked)
        end_by_stop_request(WTERMSIG(status));
    _exitx(outcome);
}

// Whoever started the launcher may have left it signals blocked (the mask
// survives exec), SIGHUP or SIGINT ignored, or an alarm pending. Blocked,
// SIGCHLD would leave an ended worker unseen and SIGTERM would never reach
// it; an alarm would end a supervisor some time later and leave its pid
// file behind. The rest of the mask stays as it came.
void take_signals()
{
    struct sigaction old;
    for (int sig : kKeptIgnored)
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            ignored_at_start = ignored_at_start | (1 << sig);
    struct itimerval off = {};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigset_t needed;
    sigemptyset(&needed);
    sigaddset(&needed, SIGCHLD);
    kavrel::for_each_member(kavrel::kKillClasses, [&](int sig) {
        sigaddset(&needed, sig);
        return false;
    });
    sigprocmask(SIG_UNBLOCK, &needed, nullptr);

    catch_signals();
    struct sigaction chld = {};
    chld.sa_handler = reapchld;
    sigemptyset(&chld.sa_mask);
    chld.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    sigaction(SIGCHLD, &chld, nullptr);
}

// A standard descriptor closed at start would be taken by the system log's
// socket or the pid file, and later by the supervisor's "/dev/null", which
// pstack cannot spread from 1 or 2: give each closed one "/dev/null" first,
// so whatever the launcher opens lies above them. These are standard
// descriptors, and so not close-on-exec; the one above 2 is closed at once.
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
// element 1 on, unchanged, then the closing null. That is argv itself, which
// the kernel ends with a null, with its first slot pointed elsewhere: the
// launcher's name stays where it was (the system log's ident points into
// it), and nothing sized by the arguments lands on the stack. Without even
// argv[0] there is no slot to reuse.
[[noreturn]] void start_worker(int argc, char **argv)
{
    static char *alone[2] = {nullptr, nullptr};
    char **vector = argc > 0 && argv != nullptr ? argv : alone;
    vector[0] = const_cast<char *>("kavreld2");

    // No handler may run between the fork and the store of the worker's
    // pid: fwdsig then sees either no worker or the whole record, and a
    // SIGCHLD of a worker that ends at once waits for the record.
    sigset_t saved;
    sigxblock(&saved);
    // A supervised worker is sent SIGTERM if its supervisor dies (killed
    // outright, or by the out-of-memory killer), so that the next start
    // never adds a second worker; a handed-over worker outlives us.
    int flags = PS_SETSID | PS_ARGV;
    if (!handover)
        flags |= PS_PDEATHSIG;
    int rc = pspawn(&worker, flags, kWorker, vector);
    int err = errno;
    sigprocmask(SIG_SETMASK, &saved, nullptr);
    if (rc == -1)
        fail("pspawn() failed with %d", err);

    if (!handover) {
        int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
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
        note("kavreld version %d.%d.%d.%d (%s)", nVersion[0], nVersion[1], nVersion[2], nVersion[3],
             strRevision);
        return 0;
    }
    handover = getxenv("KAVREL_SVC", ":", "daemon", nullptr) != nullptr ? 1 : 0;
    worker.pid = -1;
    take_signals();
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
