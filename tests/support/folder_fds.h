// The folder descriptors a process keeps for the files it owns: a pid file,
// a named temporary file or an open transaction holds one (O_PATH, of the
// folder the file is in) until it is released. Tests that count
// descriptors count these apart.
#ifndef KAVREL_FOLDER_FDS_H
#define KAVREL_FOLDER_FDS_H

#include <fcntl.h>
#include <sys/stat.h>

#include <set>

#include "testutil.h"

namespace kt {

// Whether fd is a close-on-exec O_PATH descriptor of a folder.
inline bool folder_fd(int fd)
{
    struct stat st;
    int fl = fcntl(fd, F_GETFL), fdfl = fcntl(fd, F_GETFD);
    return fl >= 0 && (fl & O_PATH) && (fdfl & FD_CLOEXEC) && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}

// The descriptors open now and not in `before`, when every one of them is
// such a folder descriptor; otherwise those that are not, each as -1 - fd.
inline std::set<int> new_folder_fds(const std::set<int> &before)
{
    std::set<int> held, other;
    for (int fd : open_fds())
        if (before.count(fd) == 0)
            (folder_fd(fd) ? held : other).insert(fd);
    if (!other.empty()) {
        std::set<int> bad;
        for (int fd : other)
            bad.insert(-1 - fd);
        return bad;
    }
    return held;
}

} // namespace kt

#endif
