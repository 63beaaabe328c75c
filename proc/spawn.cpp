// Starting a child process: signals reset, optional privilege drop and new
// session, standard descriptors from the caller, a pipe or "/dev/null", then
// a program from PATH or a function of the caller.
//
// The parent's side: it takes the arguments, builds the program's vector
// and environment, makes the pipes and chooses the way the child is made
// (spawn_vm.cpp for a program, spawn_fork.cpp for the rest and for every
// program that cannot run). Both children are handed the same job and set
// up their slots alike (spawnslots.cpp). What the call needs beyond a small
// fixed amount lives in memory mapped for the call, never on the caller's
// stack, which may be a thread's small one.
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "kavrel.h"
#include "base/guard.h"
#include "proc/spawn.h"

namespace {

using kavrel::spawn::child_end;
using kavrel::spawn::Job;
using kavrel::spawn::kFdFlag;
using kavrel::spawn::kPipeFlag;
using kavrel::spawn::parent_end;

constexpr int kAnyFd = PS_IN_FD | PS_OUT_FD | PS_ERR_FD;
constexpr int kPairs[] = {PS_IN_FD | PS_IN_PIPE, PS_OUT_FD | PS_OUT_PIPE,
                          PS_ERR_FD | PS_ERR_PIPE, PS_CMDLINE | PS_ARGV};

constexpr const char *kLocaleVars[] = {"LC_COLLATE", "LC_CTYPE", "LC_MONETARY",
                                       "LC_NUMERIC", "LC_TIME", "LC_MESSAGES"};
constexpr const char *kAssumeKernel = "LD_ASSUME_KERNEL";
char kPosixLang[] = "LANG=POSIX";

// The call's scratch: pieces taken from a small buffer in the call's frame
// while they fit, each larger one from a mapping of its own, all given back
// when the call returns.
class Scratch {
public:
    Scratch() = default;
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;
    ~Scratch()
    {
        kavrel::ErrnoKeeper keep;
        for (int i = 0; i < maps_; i++)
            munmap(map_[i].p, map_[i].size);
    }

    // Room for n items of size bytes, aligned for pointers; null when it
    // cannot be had, with the reason in error().
    void *take(size_t n, size_t size)
    {
        size_t bytes;
        if (__builtin_mul_overflow(n, size, &bytes) || bytes > SIZE_MAX - kAlign) {
            err_ = ENOMEM;
            return nullptr;
        }
        bytes = (bytes + kAlign - 1) & ~(kAlign - 1);
        if (bytes <= sizeof local_ - used_) {
            void *p = local_ + used_;
            used_ += bytes;
            return p;
        }
        if (maps_ == kMaps) {
            err_ = ENOMEM;
            return nullptr;
        }
        void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) {
            err_ = errno;
            return nullptr;
        }
        map_[maps_++] = {p, bytes};
        return p;
    }
    template <typename T> T *take(size_t n) { return static_cast<T *>(take(n, sizeof(T))); }
    // The errno of the last take that failed.
    int error() const noexcept { return err_; }

private:
    static constexpr size_t kAlign = alignof(void *);
    static constexpr int kMaps = 6;
    alignas(void *) char local_[512];
    size_t used_ = 0;
    struct {
        void *p;
        size_t size;
    } map_[kMaps];
    int maps_ = 0;
    int err_ = 0;
};

// Keeps a descriptor clear of 0, 1 and 2. A parent with a standard
// descriptor closed would otherwise get a pipe end there, and the child's
// set-up would overwrite or close it while putting the slots in place.
int above_std(int fd)
{
    if (fd > 2)
        return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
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

// How many entries a copy of the environment needs, or 0 when the child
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

// The environment a setenv of LANG (the first LANG replaced in place, or
// one added at the end) and unsetenv calls (every entry of the name
// removed) would leave, built into out without touching the caller's own.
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

// The environment of the child's program; a function keeps
// LD_ASSUME_KERNEL. 0, or the errno when there is no room for a copy.
int prepare_env(Job &job, Scratch &scratch)
{
    int flags = job.flags | ((job.flags & PS_FUNC) ? PS_KEEPLDK : 0);
    job.envp = environ;
    size_t room = env_room(flags);
    if (room == 0)
        return 0;
    char **env = scratch.take<char *>(room);
    if (env == nullptr)
        return scratch.error();
    build_env(flags, env);
    job.envp = env;
    return 0;
}

// The vector, the name and the search path of the program, and the room a
// file without "#!" needs. A job with no program to run keeps the errno
// its child fails with. 0, or the errno when there is no room.
int prepare_program(Job &job, const char *program, const char *line, Scratch &scratch,
                    char (&default_path)[64])
{
    if (job.flags & PS_CMDLINE) {
        if (line == nullptr)
            line = "";
        Words w = measure_words(line);
        // A line whose words the system would refuse ends the child as
        // execvp would end it, before anything is asked for its words.
        if (beyond_arg_limit(w)) {
            job.fail_err = E2BIG;
            job.shown = program != nullptr ? program : w.first;
            job.shown_len = static_cast<int>(program != nullptr ? strlen(program) : w.first_len);
            return 0;
        }
        char *store = scratch.take<char>(w.chars + w.count + 1);
        char **vec = scratch.take<char *>(w.count + 1);
        if (store == nullptr || vec == nullptr)
            return scratch.error();
        split_words(line, store, vec);
        job.argv = vec;
    }
    const char *name = program;
    // Nothing names the program, or it would run with no argument 0: fail
    // as an exec that refused the arguments would.
    if (job.argv == nullptr || job.argv[0] == nullptr) {
        job.fail_err = EINVAL;
        job.shown = name != nullptr ? name : "";
        job.shown_len = static_cast<int>(strlen(job.shown));
        return 0;
    }
    if (name == nullptr)
        name = job.argv[0];
    job.name = job.shown = name;
    job.shown_len = static_cast<int>(strnlen(name, INT32_MAX));
    size_t argc = 0;
    while (job.argv[argc] != nullptr)
        argc++;
    job.shell_argv = scratch.take<char *>(argc + 2);
    if (job.shell_argv == nullptr)
        return scratch.error();
    if (strchr(name, '/') == nullptr) {
        job.path = getenv("PATH");
        if (job.path == nullptr) {
            size_t n = confstr(_CS_PATH, default_path, sizeof default_path);
            job.path = n > 0 && n <= sizeof default_path ? default_path : "/bin:/usr/bin";
        }
    }
    return 0;
}

// Makes the pipes asked for and wraps the parent's end of each in its
// stream at once, so that the failure path finds everything it must close
// either in a stream or in the pipe table. Every end is close-on-exec from
// its first moment: the parent's, so that no later child of the caller
// holds it and keeps this child from seeing end of file; the child's, whose
// copy on its standard slot is the one its program gets. 0, or the errno.
int make_pipes(Job &job)
{
    for (int slot = 0; slot < 3; slot++) {
        if (!(job.flags & kPipeFlag[slot]))
            continue;
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) < 0)
            return errno;
        int *p = job.pipes[slot];
        p[0] = above_std(fds[0]);
        p[1] = above_std(fds[1]);
        if (p[0] < 0 || p[1] < 0)
            return errno;
        *job.streams[slot] = fdopen(parent_end(job, slot), slot == 0 ? "w" : "r");
        if (*job.streams[slot] == nullptr)
            return errno;
    }
    return 0;
}

// Makes the pipes and starts the child. 0, or the errno.
int start(pproc *rec, Job &job)
{
    // Checked before any pipe is made, so that a pipe taking the number of
    // a closed descriptor cannot pass for the caller's.
    for (int slot = 0; slot < 3; slot++)
        job.absent[slot] = (job.flags & kFdFlag[slot]) && fcntl(job.given[slot], F_GETFD) == -1;
    if (int err = make_pipes(job); err != 0) {
        close_all(job);
        return err;
    }
    // A child that runs a function ends with exit, which flushes its copy
    // of every stream: whatever the parent still holds in any of them (an
    // earlier child's pproc.in, say) would be written twice. A program
    // replaces the copies unwritten, so only stdout needs it then.
    fflush((job.flags & PS_FUNC) ? nullptr : stdout);

    // The function and the user-id switch change the child's own memory,
    // which a child sharing the caller's may not.
    bool shared = !(job.flags & (PS_FUNC | PS_DROPUID)) && job.fail_err == 0;
    job.parent = getpid();

    // No handler of the caller may run in a child that shares its memory,
    // nor in a forked child before it has reset them.
    kavrel::BlockAll block;
    pid_t pid = shared ? kavrel::spawn::vm_start(job) : 0;
    if (pid == 0)
        pid = kavrel::spawn::fork_start(job);
    if (pid < 0) {
        int err = errno;
        block.restore();
        close_all(job);
        return err;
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

    Job job = {};
    job.flags = flags;
    for (int slot = 0; slot < 3; slot++) {
        job.given[slot] = -1;
        job.pipes[slot][0] = job.pipes[slot][1] = -1;
    }
    job.streams[0] = &rec->in;
    job.streams[1] = &rec->out;
    job.streams[2] = &rec->err;

    Scratch scratch;
    char default_path[64];
    const char *program = nullptr;
    const char *line = nullptr;
    int err = 0;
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
        program = va_arg(ap, const char *);
        if (flags & PS_CMDLINE) {
            line = va_arg(ap, const char *);
        } else if (flags & PS_ARGV) {
            job.argv = va_arg(ap, char *const *);
        } else {
            // The child builds nothing, so the list is collected here. A
            // null argument 0 ends the list at once: nothing is read past it.
            va_list count;
            va_copy(count, ap);
            size_t n = 0;
            while (va_arg(count, const char *) != nullptr)
                n++;
            va_end(count);
            char **list = scratch.take<char *>(n + 1);
            if (list == nullptr) {
                err = scratch.error();
            } else {
                for (size_t i = 0; i < n; i++)
                    list[i] = const_cast<char *>(va_arg(ap, const char *));
                list[n] = nullptr;
                job.argv = list;
            }
        }
    }
    va_end(ap);
    if (err == 0 && !(flags & PS_FUNC))
        err = prepare_program(job, program, line, scratch, default_path);
    if (err == 0)
        err = prepare_env(job, scratch);
    if (err == 0)
        err = start(rec, job);
    if (err != 0) {
        errno = err;
        return -1;
    }
    return 0;
}

} // extern "C"
