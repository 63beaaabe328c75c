// Transactional replacement of a file: the new content goes to a file beside
// the target and is renamed onto it while the target is locked, so a reader
// sees the whole old file or the whole new one.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kavrel.h"
#include "proc/guard.h"

namespace {

// One allocation per open transaction: the link, the owner, the handle the
// caller sees, then the target path and the transaction path, each
// zero-terminated, which the handle's two pointers name.
struct Entry {
    Entry *next;
    pid_t owner; // -1 once the exit handler has removed the transaction file
    ftaent h;
};

constinit Entry *head = nullptr;
constinit bool registered = false;

void ftacleanup(intptr_t)
{
    kavrel::BlockAll block;
    pid_t self = getpid();
    // Descriptors and locks go with the process; only the name needs us.
    for (Entry *e = head; e != nullptr; e = e->next)
        if (e->owner == self) {
            unlink(e->h.ftapath);
            e->owner = -1;
        }
}

// Opens and locks the regular file at path; the descriptor is positioned at
// its start and in blocking mode. Returns 0 or an error number.
int lock_target(const char *path, kavrel::Fd &fd, struct stat &st)
{
    for (;;) {
        // Without O_NONBLOCK a FIFO at the path would hold the open until a
        // writer came, with every signal blocked; the type is checked below.
        fd.reset(open(path, O_RDONLY | O_NONBLOCK));
        if (!fd.ok())
            return errno;
        int rc;
        while ((rc = flock(fd.get(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
        }
        if (rc != 0)
            return errno;
        if (fstat(fd.get(), &st) != 0)
            return errno;
        if (!S_ISREG(st.st_mode))
            return EACCES;
        // Unlinked: a commit replaced the file between our open and our
        // lock, and its lock is worthless now; the name holds a new file.
        if (st.st_nlink != 0)
            break;
    }
    int fl = fcntl(fd.get(), F_GETFL);
    if (fl < 0 || fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0)
        return errno;
    return 0;
}

int open_tx(const char *path, ftaent *&out)
{
    kavrel::Fd lockfd;
    struct stat st;
    int err = lock_target(path, lockfd, st);
    if (err != 0)
        return err;

    // The target opened, so path is shorter than PATH_MAX; a transaction
    // name that ends up too long is refused by open below.
    pid_t self = getpid();
    char name[PATH_MAX + 32];
    int n = snprintf(name, sizeof name, "%s-fta%lu", path, static_cast<unsigned long>(self));
    if (n < 0 || static_cast<size_t>(n) >= sizeof name)
        return ENAMETOOLONG;

    kavrel::Fd ftafd(open(name, O_RDWR | O_CREAT | O_EXCL, 0600));
    if (!ftafd.ok())
        return errno;

    // Without its exit handler the transaction file would outlive an exit
    // before closefta, and block the next process with our pid: give up,
    // and register again on the next call.
    if (!registered) {
        if (_addcleanup(ftacleanup, 0) < 0) {
            err = errno;
            ftafd.reset();
            lockfd.reset();
            unlink(name);
            return err;
        }
        registered = true;
    }

    size_t plen = strlen(path) + 1;
    size_t flen = static_cast<size_t>(n) + 1;
    auto *e = static_cast<Entry *>(malloc(sizeof(Entry) + plen + flen));
    if (e == nullptr) {
        ftafd.reset();
        lockfd.reset();
        unlink(name);
        return ENOMEM;
    }
    char *text = reinterpret_cast<char *>(e + 1);
    memcpy(text, path, plen);
    memcpy(text + plen, name, flen);
    e->owner = self;
    e->h.path = text;
    e->h.mode = st.st_mode & 0777;
    e->h.lockfd = lockfd.release();
    e->h.ftapath = text + plen;
    e->h.ftafd = ftafd.release();
    e->next = head;
    head = e;
    out = &e->h;
    return 0;
}

int close_tx(ftaent *h, int flags)
{
    Entry **link = &head;
    while (*link != nullptr && &(*link)->h != h)
        link = &(*link)->next;
    Entry *e = *link;
    if (e == nullptr)
        return EINVAL;
    if (e->owner != getpid())
        return EPERM;

    int err = 0;
    if (flags & FTA_COMMIT) {
        fchmod(e->h.ftafd, e->h.mode);
        // Still locked: whoever waits for the lock gets it only once the new
        // file is in place, and then finds the old one unlinked.
        if (rename(e->h.ftapath, e->h.path) != 0)
            err = errno;
    } else if (unlink(e->h.ftapath) != 0) {
        err = errno;
    }
    close(e->h.ftafd);
    flock(e->h.lockfd, LOCK_UN);
    close(e->h.lockfd);
    *link = e->next;
    free(e);
    return err;
}

} // namespace

extern "C" {

ftaent *openfta(const char *path)
{
    if (path == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    ftaent *h = nullptr;
    int err;
    {
        kavrel::BlockAll block;
        err = open_tx(path, h);
    }
    if (err != 0) {
        errno = err;
        return nullptr;
    }
    return h;
}

int closefta(ftaent *h, int flags)
{
    int err;
    {
        kavrel::BlockAll block;
        err = close_tx(h, flags);
    }
    if (err != 0) {
        errno = err;
        return -1;
    }
    return 0;
}

} // extern "C"
