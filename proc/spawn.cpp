// Starting a child process: signals reset, optional privilege drop and new
// session, standard descriptors from the caller, a pipe or "/dev/null", then
// a program from PATH or a function of the caller.
//
// A child that runs a program is made with clone(CLONE_VM | CLONE_VFORK):
// it borrows the caller's memory until the program replaces it, so its cost
// does not grow with the caller's size and it needs no commit charge for a
// copy. Such a child may write nothing the caller could see, so it gets all
// it needs ready made (vector, environment, search path), calls nothing
// that allocates or touches stdio, and only reports a failure: the caller
// then reaps it and starts the child the fork way, whose failure ends with
// its message and the cleanup stack in a process of its own.
#include <alloca.h>
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kavrel.h"
#include "proc/guard.h"

namespace {

constexpr int kFdFlag[3] = {PS_IN_FD, PS_OUT_FD, PS_ERR_FD};
constexpr int kPipeFlag[3] = {PS_IN_PIPE, PS_OUT_PIPE, PS_ERR_PIPE};
constexpr int kAnyFd = PS_IN_FD | PS_OUT_FD | PS_ERR_FD;
constexpr int kPairs[] = {PS_IN_FD | PS_IN_PIPE, PS_OUT_FD | PS_OUT_PIPE,
                          PS_ERR_FD | PS_ERR_PIPE, PS_CMDLINE | PS_ARGV};

constexpr const char *kLocaleVars[] = {"LC_COLLATE", "LC_CTYPE", "LC_MONETARY",
                                       "LC_NUMERIC", "LC_TIME", "LC_MESSAGES"};
constexpr const char *kAssumeKernel = "LD_ASSUME_KERNEL";
char kPosixLang[] = "LANG=POSIX";

constexpr int kLastSignal = 64;

// The stack of a child that shares the caller's memory, above one guard
// page. The child's deepest need is the candidate path of the search.
constexpr size_t kChildStack = 32 * 1024;

// Code that runs in a child sharing the caller's memory must not poison
// or unpoison shadow memory, nor take frames from a sanitizer's fake
// stack: the caller would find them changed under its feet.
#define KAVREL_SHARED_CHILD __attribute__((no_sanitize("address", "undefined")))

// Everything the child needs, gathered by the parent before the fork.
struct Job {
    int flags;
    int given[3];        // the caller's descriptor per slot, when flagged
    bool absent[3];      // flagged, but not open when pspawn was called
    int pipes[3][2];     // [slot][0] read end, [slot][1] write end; -1: none
    FILE **streams[3];   // the record's in, out and err
    const char *program; // may be null
    pspawnfn fn;         // PS_FUNC
    void *arg;           // PS_FUNC
    const char *line;    // PS_CMDLINE
    char *const *argv;   // PS_ARGV, or the list collected by the parent
};

// The parent's end of a slot's pipe: it writes standard input, reads the
// other two.
KAVREL_SHARED_CHILD int &parent_end(Job &job, int slot)
{
    return job.pipes[slot][slot == 0 ? 1 : 0];
}
KAVREL_SHARED_CHILD int &child_end(Job &job, int slot)
{
    return job.pipes[slot][slot == 0 ? 0 : 1];
}

// Why putting a slot in place failed: the number the message shows and
// the errno of the call.
struct Failed {
    int slot;
    int fd;
    int err;
};

KAVREL_SHARED_CHILD bool failed_at(Failed &why, int slot, int fd, int err)
{
    why = {slot, fd, err};
    return false;
}

[[noreturn]] void dup_failed(int slot, int fd, int err)
{
    switch (slot) {
    case 0:
        _fail("dup2(%d, 0) failed with %d", fd, err);
    case 1:
        _fail("dup2(%d, 1) failed with %d", fd, err);
    default:
        _fail("dup2(%d, 2) failed with %d", fd, err);
    }
}

// Keeps a descriptor clear of 0, 1 and 2. A parent with a standard
// descriptor closed would otherwise get a pipe end there, and the child's
// set-up would overwrite or close it while putting the slots in place.
int above_std(int fd)
{
    if (fd > 2)
        return fd;
    int moved = fcntl(fd, F_DUPFD, 3);
    kavrel::ErrnoKeeper keep;
    close(fd);
    return moved;
}

// The failure path in the parent: every stream and pipe end this call
// made is closed, and errno stays that of the call that failed.
void close_all(Job &job)
{
    kavrel::ErrnoKeeper keep;
    for (int slot = 0; slot < 3; slot++) {
        FILE **stream = job.streams[slot];
        if (*stream != nullptr) {
            fclose(*stream); // closes the parent's end with it
            *stream = nullptr;
            parent_end(job, slot) = -1;
        }
        for (int &fd : job.pipes[slot])
            if (fd >= 0) {
                close(fd);
                fd = -1;
            }
    }
}

bool is_space(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

// Words are maximal runs of characters that are not white space; quotation
// marks and backslashes are ordinary characters.
struct Words {
    size_t count;
    size_t chars;      // the bytes of all words together, without separators
    const char *first; // the first word, for a message that names it
    size_t first_len;
};

Words measure_words(const char *s)
{
    Words w = {0, 0, nullptr, 0};
    bool in_word = false;
    for (; *s != '\0'; s++) {
        if (is_space(*s)) {
            in_word = false;
            continue;
        }
        if (!in_word && w.count++ == 0)
            w.first = s;
        if (w.count == 1)
            w.first_len++;
        w.chars++;
        in_word = true;
    }
    return w;
}

// Whether the words need more than the system takes for the arguments and
// the environment of a new program together: such a vector never runs.
bool beyond_arg_limit(const Words &w)
{
    long max = sysconf(_SC_ARG_MAX);
    uint64_t need = w.chars + static_cast<uint64_t>(w.count) * (1 + sizeof(char *));
    return max > 0 && need > static_cast<uint64_t>(max);
}

// Copies the words of s, each with a zero byte, one after the other into
// store, which has room for chars + count bytes, and lists them in vec,
// which has room for count + 1 pointers.
void split_words(const char *s, char *store, char **vec)
{
    bool in_word = false;
    for (; *s != '\0'; s++) {
        if (is_space(*s)) {
            if (in_word)
                *store++ = '\0';
            in_word = false;
            continue;
        }
        if (!in_word)
            *vec++ = store;
        *store++ = *s;
        in_word = true;
    }
    if (in_word)
        *store = '\0';
    *vec = nullptr;
}

// A given standard number for another slot (1 for standard input, say)
// would be overwritten by "/dev/null" or closed before its slot is served;
// the child gets what that number held in the parent, through a copy above
// 2 that goes the usual way of given descriptors.
KAVREL_SHARED_CHILD bool lift_given(Job &job, Failed &why)
{
    for (int slot = 0; slot < 3; slot++) {
        int fd = job.given[slot];
        if (!(job.flags & kFdFlag[slot]) || job.absent[slot] || fd > 2 || fd == slot)
            continue;
        int copy = fcntl(fd, F_DUPFD, 3);
        if (copy < 0)
            return failed_at(why, slot, fd, errno);
        for (int later = slot; later < 3; later++)
            if ((job.flags & kFdFlag[later]) && job.given[later] == fd && later != fd)
                job.given[later] = copy;
    }
    return true;
}

KAVREL_SHARED_CHILD void put_null(int flags)
{
    int nul = open("/dev/null", O_RDWR);
    if (nul < 0)
        return;
    for (int slot = 0; slot < 3; slot++)
        if (!(flags & (kFdFlag[slot] | kPipeFlag[slot])))
            dup2(nul, slot);
    // Opened as 0, 1 or 2, it was a standard descriptor the parent did not
    // have open, and it stays as that one.
    if (nul > 2)
        close(nul);
}

KAVREL_SHARED_CHILD bool put_given(const Job &job, const int shown[3], Failed &why)
{
    const int *fd = job.given;
    bool flagged[3];
    for (int slot = 0; slot < 3; slot++)
        flagged[slot] = (job.flags & kFdFlag[slot]) != 0;
    for (int slot = 0; slot < 3; slot++) {
        if (!flagged[slot])
            continue;
        // Its number may be taken by now, by a pipe of this call or by the
        // child's own moves: what it names is not what the caller gave.
        if (job.absent[slot])
            return failed_at(why, slot, shown[slot], EBADF);
        if (fd[slot] == slot)
            continue;
        if (dup2(fd[slot], slot) < 0)
            return failed_at(why, slot, shown[slot], errno);
        bool used_later = false;
        for (int later = slot + 1; later < 3; later++)
            used_later = used_later || (flagged[later] && fd[later] == fd[slot]);
        if (!used_later)
            close(fd[slot]);
    }
    return true;
}

// The parent's end must not stay open in the child, or the parent would
// never see end of file when the program exits. A forked child closes its
// copy of the stream; one sharing the caller's memory may not touch the
// stream and closes the bare descriptor.
KAVREL_SHARED_CHILD bool put_pipes(Job &job, bool shared, Failed &why)
{
    for (int slot = 0; slot < 3; slot++) {
        if (!(job.flags & kPipeFlag[slot]))
            continue;
        if (shared)
            close(parent_end(job, slot));
        else
            fclose(*job.streams[slot]);
        int end = child_end(job, slot);
        if (dup2(end, slot) < 0)
            return failed_at(why, slot, end, errno);
        close(end);
    }
    return true;
}

// The three steps of the standard descriptors, in order.
KAVREL_SHARED_CHILD bool put_slots(Job &job, bool shared, Failed &why)
{
    int shown[3] = {job.given[0], job.given[1], job.given[2]};
    if (!lift_given(job, why))
        return false;
    put_null(job.flags);
    return put_given(job, shown, why) && put_pipes(job, shared, why);
}

[[noreturn]] void run_child(Job &job)
{
    sigxrset();
    if (job.flags & PS_DROPUID)
        (void)suid(2);
    if (job.flags & PS_SETSID)
        (void)setsid();
    if (job.flags & PS_POSIX) {
        setenv("LANG", "POSIX", 1);
        for (const char *var : kLocaleVars)
            unsetenv(var);
    }
    Failed why;
    if (!put_slots(job, false, why))
        dup_failed(why.slot, why.fd, why.err);

    if (job.flags & PS_FUNC)
        exit(job.fn(job.arg));

    char *const *argv = job.argv;
    if (job.flags & PS_CMDLINE) {
        const char *line = job.line != nullptr ? job.line : "";
        Words w = measure_words(line);
        // The copy and the vector live on this stack; a line whose words
        // the system would refuse anyway ends here, as execvp would end
        // it, before the stack is asked for more than it may hold.
        if (beyond_arg_limit(w)) {
            if (job.program != nullptr)
                _failx(71, "execvp(%s) failed with %d", job.program, E2BIG);
            _failx(71, "execvp(%.*s) failed with %d", static_cast<int>(w.first_len), w.first, E2BIG);
        }
        char *store = static_cast<char *>(alloca(w.chars + w.count + 1));
        char **vec = static_cast<char **>(alloca((w.count + 1) * sizeof(char *)));
        split_words(line, store, vec);
        argv = vec;
    }
    const char *name = job.program;
    // Nothing names the program, or it would run with no argument 0: fail
    // as an exec that refused the arguments would.
    if (argv == nullptr || argv[0] == nullptr)
        _failx(71, "execvp(%s) failed with %d", name != nullptr ? name : "", EINVAL);
    if (name == nullptr)
        name = argv[0];
    // unsetenv rebuilds nothing when the variable is absent, but still walks
    // and locks the environment; the test is cheaper on the common path.
    if (!(job.flags & PS_KEEPLDK) && getenv("LD_ASSUME_KERNEL") != nullptr)
        unsetenv("LD_ASSUME_KERNEL");
    execvp(name, argv);
    int err = errno;
    _failx(err == ENOENT ? 69 : 71, "execvp(%s) failed with %d", name, err);
}

// ---- The child that shares the caller's memory ----

// Everything that child reads, made ready by the parent. The one thing it
// writes back is failed, which the parent reads once the child has run its
// program or ended: CLONE_VFORK holds the parent until then.
struct Fast {
    const Job *job;
    const char *name;    // the program, as execvp would take it
    char *const *argv;
    char *const *envp;   // the program's environment
    const char *path;    // the search path for a name without "/"
    volatile int failed; // 1: the parent must go the fork way
};

// An entry "NAME=value" of an environment, as getenv and unsetenv match it.
bool is_var(const char *entry, const char *name)
{
    size_t n = strlen(name);
    return strncmp(entry, name, n) == 0 && entry[n] == '=';
}

bool is_locale_var(const char *entry)
{
    for (const char *var : kLocaleVars)
        if (is_var(entry, var))
            return true;
    return false;
}

// How many entries a copy of the environment needs, or 0 when the program
// gets the caller's environment as it is.
size_t env_room(int flags)
{
    bool drop_ldk = !(flags & PS_KEEPLDK);
    bool change = (flags & PS_POSIX) != 0;
    size_t n = 0;
    for (char **e = environ; e != nullptr && *e != nullptr; e++, n++)
        change = change || (drop_ldk && is_var(*e, kAssumeKernel));
    return change ? n + 2 : 0;
}

// The environment a forked child would leave to its program after its
// setenv of LANG (the first LANG replaced in place, or one added at the
// end) and its unsetenv calls (every entry of the name removed), built
// into out without touching the caller's own.
void build_env(int flags, char **out)
{
    bool posix = (flags & PS_POSIX) != 0;
    bool drop_ldk = !(flags & PS_KEEPLDK);
    bool lang_set = false;
    for (char **e = environ; e != nullptr && *e != nullptr; e++) {
        if (posix && !lang_set && is_var(*e, "LANG")) {
            *out++ = kPosixLang;
            lang_set = true;
        } else if (!(posix && is_locale_var(*e)) && !(drop_ldk && is_var(*e, kAssumeKernel))) {
            *out++ = *e;
        }
    }
    if (posix && !lang_set)
        *out++ = kPosixLang;
    *out = nullptr;
}

// The errors after which execvp goes on to the next directory of the
// search path (EACCES only once nothing else is found).
KAVREL_SHARED_CHILD bool try_next(int err)
{
    switch (err) {
    case EACCES:
    case ENOENT:
    case ESTALE:
    case ENOTDIR:
    case ENODEV:
    case ETIMEDOUT:
        return true;
    default:
        return false;
    }
}

// Runs the program as execvp would, and returns only when execvp would
// fail or would hand a file without "#!" to the shell: the fork way then
// does it with execvp itself. An empty element of the search path stands
// for the current directory, as it does for execvp.
KAVREL_SHARED_CHILD void exec_search(const Fast &f)
{
    const char *file = f.name;
    if (strchr(file, '/') != nullptr) {
        execve(file, f.argv, f.envp);
        return;
    }
    size_t file_len = strlen(file);
    char candidate[PATH_MAX + NAME_MAX + 2];
    for (const char *p = f.path;;) {
        const char *end = strchrnul(p, ':');
        size_t dir_len = static_cast<size_t>(end - p);
        memcpy(candidate, p, dir_len);
        size_t at = dir_len;
        if (dir_len > 0)
            candidate[at++] = '/';
        memcpy(candidate + at, file, file_len + 1);
        execve(candidate, f.argv, f.envp);
        if (!try_next(errno))
            return;
        if (*end == '\0')
            return;
        p = end + 1;
    }
}

[[noreturn]] KAVREL_SHARED_CHILD void give_up(Fast &f)
{
    f.failed = 1;
    _exit(127);
}

// The child's first steps are those of sigxrset: every signal back to its
// default (the numbers the C library keeps refuse, as they do there), then
// the mask emptied. All signals stay blocked until then, so no handler of
// the caller ever runs here.
KAVREL_SHARED_CHILD int fast_child(void *arg)
{
    Fast &f = *static_cast<Fast *>(arg);
    Job job = *f.job; // its own copy: the slots' set-up rewrites it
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
    Failed why;
    if (put_slots(job, true, why))
        exec_search(f);
    give_up(f);
}

// Starts the child of f. Returns its pid once it runs the program (or was
// killed on the way, as a forked child could be), 0 when it ended before
// that and has been reaped, -1 with errno when clone failed. The child
// shares the caller's thread-local storage, errno included, which is put
// back as it was.
pid_t fast_spawn(Fast &f)
{
    long page_size = sysconf(_SC_PAGESIZE);
    size_t page = page_size > 0 ? static_cast<size_t>(page_size) : 4096;
    size_t size = kChildStack + page;
    int err = errno;
    void *map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK,
                     -1, 0);
    if (map == MAP_FAILED) {
        errno = err;
        return 0; // the fork way needs no stack of its own
    }
    mprotect(map, page, PROT_NONE);
    f.failed = 0;
    pid_t pid = clone(fast_child, static_cast<char *>(map) + size, CLONE_VM | CLONE_VFORK | SIGCHLD, &f);
    int clone_err = errno;
    munmap(map, size);
    if (pid < 0) {
        errno = clone_err;
        return -1;
    }
    if (f.failed) {
        int status;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        pid = 0;
    }
    errno = err;
    return pid;
}

// Makes the pipes asked for and wraps the parent's end of each in its
// stream at once, so that the failure path finds everything it must close
// either in a stream or in the pipe table.
int make_pipes(Job &job)
{
    for (int slot = 0; slot < 3; slot++) {
        if (!(job.flags & kPipeFlag[slot]))
            continue;
        int fds[2];
        if (pipe(fds) < 0)
            return -1;
        int *p = job.pipes[slot];
        p[0] = above_std(fds[0]);
        p[1] = above_std(fds[1]);
        if (p[0] < 0 || p[1] < 0)
            return -1;
        *job.streams[slot] = fdopen(parent_end(job, slot), slot == 0 ? "w" : "r");
        if (*job.streams[slot] == nullptr)
            return -1;
    }
    return 0;
}

int start(pproc *rec, Job &job)
{
    // Checked before any pipe is made, so that a pipe taking the number of
    // a closed descriptor cannot pass for the caller's.
    for (int slot = 0; slot < 3; slot++)
        job.absent[slot] = (job.flags & kFdFlag[slot]) && fcntl(job.given[slot], F_GETFD) == -1;
    if (make_pipes(job) < 0) {
        close_all(job);
        return -1;
    }
    // A child that runs a function ends with exit, which flushes its copy
    // of every stream: whatever the parent still holds in any of them (an
    // earlier child's pproc.in, say) would be written twice. A program
    // replaces the copies unwritten, so only stdout needs it then.
    fflush((job.flags & PS_FUNC) ? nullptr : stdout);

    // The function and the user-id switch change the child's own memory,
    // which a child sharing the caller's may not.
    bool fast = !(job.flags & (PS_FUNC | PS_DROPUID));
    Fast f = {&job, job.program, job.argv, environ, nullptr, 0};
    if (fast && (job.flags & PS_CMDLINE)) {
        const char *line = job.line != nullptr ? job.line : "";
        Words w = measure_words(line);
        if (beyond_arg_limit(w)) {
            fast = false;
        } else {
            char *store = static_cast<char *>(alloca(w.chars + w.count + 1));
            char **vec = static_cast<char **>(alloca((w.count + 1) * sizeof(char *)));
            split_words(line, store, vec);
            f.argv = vec;
        }
    }
    fast = fast && f.argv != nullptr && f.argv[0] != nullptr;
    if (fast && f.name == nullptr)
        f.name = f.argv[0];
    char default_path[64];
    if (fast && strchr(f.name, '/') == nullptr) {
        f.path = getenv("PATH");
        if (f.path == nullptr) {
            size_t n = confstr(_CS_PATH, default_path, sizeof default_path);
            f.path = n > 0 && n <= sizeof default_path ? default_path : nullptr;
        }
        // Names and search paths beyond the system's limits are left to
        // execvp and its rules for them.
        fast = f.path != nullptr && f.name[0] != '\0' && strnlen(f.name, NAME_MAX + 1) <= NAME_MAX &&
               strnlen(f.path, PATH_MAX - 1) < PATH_MAX - 1;
    }
    if (fast) {
        size_t room = env_room(job.flags);
        if (room > 0) {
            char **env = static_cast<char **>(alloca(room * sizeof(char *)));
            build_env(job.flags, env);
            f.envp = env;
        }
    }

    // No handler of the caller may run in a child that shares its memory,
    // nor in a forked child before it has reset them.
    kavrel::BlockAll block;
    pid_t pid = fast ? fast_spawn(f) : 0;
    if (pid < 0) {
        block.restore();
        close_all(job);
        return -1;
    }
    if (pid == 0) {
        pid = fork();
        if (pid == 0)
            run_child(job);
        if (pid < 0) {
            block.restore();
            close_all(job);
            return -1;
        }
    }
    rec->pid = pid;
    block.restore();

    for (int slot = 0; slot < 3; slot++) {
        int &end = child_end(job, slot);
        if (end >= 0) {
            close(end);
            end = -1;
        }
    }
    return 0;
}

} // namespace

extern "C" {

int pspawn(pproc *rec, int flags, ...)
{
    for (int pair : kPairs)
        if ((flags & pair) == pair) {
            errno = EINVAL;
            return -1;
        }
    rec->pid = -1;
    rec->in = rec->out = rec->err = nullptr;

    Job job;
    job.flags = flags;
    for (int slot = 0; slot < 3; slot++) {
        job.given[slot] = -1;
        job.pipes[slot][0] = job.pipes[slot][1] = -1;
    }
    job.streams[0] = &rec->in;
    job.streams[1] = &rec->out;
    job.streams[2] = &rec->err;
    job.program = nullptr;
    job.fn = nullptr;
    job.arg = nullptr;
    job.line = nullptr;
    job.argv = nullptr;

    va_list ap;
    va_start(ap, flags);
    if (flags & kAnyFd) {
        const stdfds *fds = va_arg(ap, const stdfds *);
        if (fds == nullptr) {
            va_end(ap);
            errno = EINVAL;
            return -1;
        }
        job.given[0] = fds->in;
        job.given[1] = fds->out;
        job.given[2] = fds->err;
    }
    if (flags & PS_FUNC) {
        job.fn = va_arg(ap, pspawnfn);
        job.arg = va_arg(ap, void *);
    } else {
        job.program = va_arg(ap, const char *);
        if (flags & PS_CMDLINE) {
            job.line = va_arg(ap, const char *);
        } else if (flags & PS_ARGV) {
            job.argv = va_arg(ap, char *const *);
        } else {
            // The child may not allocate, so the list is collected here, in
            // this frame, which the child inherits. A null argument 0 ends
            // the list at once: nothing is read past it.
            va_list count;
            va_copy(count, ap);
            size_t n = 0;
            while (va_arg(count, const char *) != nullptr)
                n++;
            va_end(count);
            char **list = static_cast<char **>(alloca((n + 1) * sizeof(char *)));
            for (size_t i = 0; i < n; i++)
                list[i] = const_cast<char *>(va_arg(ap, const char *));
            list[n] = nullptr;
            job.argv = list;
        }
    }
    va_end(ap);
    return start(rec, job);
}

} // extern "C"
