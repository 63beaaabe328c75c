// The child that shares the caller's memory: clone(CLONE_VM | CLONE_VFORK)
// on a stack of its own. It borrows the caller's memory until the program
// replaces it, so its cost does not grow with the caller's size and it
// needs no commit charge for a copy. It may write nothing the caller could
// see, so it gets all it needs ready made in the job, and it only runs the
// program: any end before that (a program not found, a slot that cannot be
// served) is left to the forked child, which reports it with its message
// and the cleanup stack in a process of its own.
//
// The child is made with no exit signal. Until its program runs it is a
// child that no plain wait sees and whose end raises no SIGCHLD, so that a
// failed attempt stays between pspawn and the kernel; exec makes it an
// ordinary child, reported by SIGCHLD and reaped by waitpid like any.
#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/sigclasses.h"
#include "proc/spawn.h"

namespace kavrel::spawn {

namespace {

using kavrel::kLastSignal;

// The stack of the child, above one guard page. Its deepest need is the
// candidate path of the search.
constexpr size_t kChildStack = 32 * 1024;

// The child's first steps are those of sigxrset: every signal back to its
// default (the numbers the C library keeps refuse, as they do there), then
// the mask emptied. All signals stay blocked until then, so no handler of
// the caller ever runs here.
KAVREL_SHARED_CHILD int vm_child(void *arg)
{
    Job job = *static_cast<const Job *>(arg); // its own: the set-up rewrites it
    struct sigaction dfl;
    memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig <= kLastSignal; sig++)
        sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (job.flags & PS_SETSID)
        (void)setsid();
    watch_parent(job);
    Failed why;
    if (put_slots(job, true, why))
        (void)exec_program(job);
    _exit(127);
}

} // namespace

// The child shares the caller's thread-local storage, errno included, which
// is put back as it was.
pid_t vm_start(const Job &job)
{
    long page_size = sysconf(_SC_PAGESIZE);
    size_t page = page_size > 0 ? static_cast<size_t>(page_size) : 4096;
    size_t size = kChildStack + page;
    int err = errno;
    void *map =
        mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (map == MAP_FAILED) {
        errno = err;
        return 0; // the fork way needs no stack of its own
    }
    mprotect(map, page, PROT_NONE);
    pid_t pid = clone(vm_child, static_cast<char *>(map) + size, CLONE_VM | CLONE_VFORK,
                      const_cast<Job *>(&job));
    int clone_err = errno;
    munmap(map, size);
    if (pid < 0) {
        errno = clone_err;
        return -1;
    }
    // CLONE_VFORK held this thread until the child ran its program or began
    // to end. Only the first leaves it a child of no exit signal, which
    // __WCLONE alone finds: ECHILD here means the program runs (or was
    // killed past exec's point of no return, as a forked child could be).
    siginfo_t info;
    info.si_pid = 0;
    if (waitid(P_PID, pid, &info, WEXITED | WNOHANG | __WCLONE) < 0 && errno == ECHILD) {
        errno = err;
        return pid;
    }
    if (info.si_pid == 0)
        while (waitid(P_PID, pid, &info, WEXITED | __WCLONE) < 0 && errno == EINTR) {
        }
    errno = err;
    return 0;
}

} // namespace kavrel::spawn
