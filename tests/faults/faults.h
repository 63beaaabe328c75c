// Pieces shared by the fault and race programs: checks for the bodies of
// forked children, pipes, what a folder holds, and whether another process
// could lock a file.
#ifndef KAVREL_FAULTS_H
#define KAVREL_FAULTS_H

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>

#include "testutil.h"

namespace ft {

// Under AddressSanitizer every fork and exit costs many times more; the
// long runs of races and random signals are divided by this there, where
// they look for memory errors rather than for the rare interleaving.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kSanitizerDivisor = 4;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr int kSanitizerDivisor = 4;
#else
constexpr int kSanitizerDivisor = 1;
#endif
#else
constexpr int kSanitizerDivisor = 1;
#endif

// Checks inside a forked child: say what failed and end the child's body
// with 1.
#define CHECK(cond)                                                            \
    do {                                                                       \
        if (!(cond)) {                                                         \
            fprintf(stderr, "%s:%d: check failed: %s (errno %s)\n", __FILE__,  \
                    __LINE__, #cond, strerror(errno));                         \
            return 1;                                                          \
        }                                                                      \
    } while (0)

// The figures a test reports, in one recognisable line.
#define FIGURE(...)                                                            \
    do {                                                                       \
        printf("[ figures  ] " __VA_ARGS__);                                   \
        printf("\n");                                                          \
        fflush(stdout);                                                        \
    } while (0)

// Waits about ns nanoseconds without a system call: a sleep would last
// longer than the short stretches these waits are meant to fall into.
inline void spin(long ns)
{
    struct timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    do
        clock_gettime(CLOCK_MONOTONIC, &b);
    while ((b.tv_sec - a.tv_sec) * 1000000000L + (b.tv_nsec - a.tv_nsec) < ns);
}

// A pipe whose ends close on destruction and across exec.
struct Pipe {
    int r = -1, w = -1;
    Pipe()
    {
        int fd[2];
        if (pipe2(fd, O_CLOEXEC) == 0) {
            r = fd[0];
            w = fd[1];
        }
    }
    ~Pipe()
    {
        close_r();
        close_w();
    }
    Pipe(const Pipe &) = delete;
    Pipe &operator=(const Pipe &) = delete;
    void close_r()
    {
        if (r >= 0)
            close(r);
        r = -1;
    }
    void close_w()
    {
        if (w >= 0)
            close(w);
        w = -1;
    }
    bool put(const void *p, size_t n)
    {
        size_t done = 0;
        while (done < n) {
            ssize_t k = write(w, (const char *)p + done, n - done);
            if (k < 0 && errno == EINTR)
                continue;
            if (k <= 0)
                return false;
            done += (size_t)k;
        }
        return true;
    }
    bool get(void *p, size_t n)
    {
        size_t got = 0;
        while (got < n) {
            ssize_t k = read(r, (char *)p + got, n - got);
            if (k < 0 && errno == EINTR)
                continue;
            if (k <= 0)
                return false;
            got += (size_t)k;
        }
        return true;
    }
    // Blocks until every writer has closed its end.
    void wait_eof()
    {
        char c;
        while (read(r, &c, 1) > 0 || errno == EINTR) {
        }
    }
};

// Starts body in a child that ends with _exit(body()).
inline pid_t start(const std::function<int()> &body)
{
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0)
        _exit(body());
    return pid;
}

inline int reap(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// The files of a folder, by name, with their content.
inline std::map<std::string, std::string> listing(const std::string &dir)
{
    std::map<std::string, std::string> files;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return files;
    while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..")
            files[name] = kt::read_file(dir + "/" + name);
    }
    closedir(d);
    return files;
}

inline std::string show(const std::map<std::string, std::string> &files)
{
    std::string s;
    for (auto &[name, content] : files)
        s += " " + name + "(" + std::to_string(content.size()) + " bytes)";
    return s.empty() ? " nothing" : s;
}

// Empties a folder (files only).
inline void clear(const std::string &dir)
{
    for (auto &f : listing(dir))
        unlink((dir + "/" + f.first).c_str());
}

// Whether a process other than this one could take an exclusive lock on the
// file now (true when there is no file).
inline bool lockable_elsewhere(const std::string &path)
{
    int st = kt::forked([&] {
        int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0)
            return errno == ENOENT ? 0 : 2;
        return flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1;
    });
    return kt::code(st) == 0;
}

inline std::string record(long pid)
{
    char buf[32];
    snprintf(buf, sizeof buf, "%10lu\n", (unsigned long)pid);
    return buf;
}

// A pid that names no process (its child has been reaped).
inline pid_t dead_pid()
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    reap(pid);
    return pid;
}

} // namespace ft

#endif
