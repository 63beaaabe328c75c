// Pieces shared by the fault and race programs: how far the long runs go,
// figures, short waits, what a folder holds, and whether another process
// could lock a file.
#ifndef KAVREL_FAULTS_H
#define KAVREL_FAULTS_H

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
constexpr int kSanitizerDivisor = KT_ASAN ? 4 : 1;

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

// The files of a folder, by name, with their content.
inline std::map<std::string, std::string> listing(const std::string &dir)
{
    std::map<std::string, std::string> files;
    for (const std::string &name : kt::names_in(dir))
        files[name] = kt::read_file(dir + "/" + name);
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

} // namespace ft

#endif
