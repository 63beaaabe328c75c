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

#include "base/guard.h"
#include "file/owned.h"
#include "kavrel.h"

namespace {

// A transaction file's name: the target's and "-fta" and a pid.
constexpr size_t kTxNameMax = PATH_MAX + 32;

// One open transaction. The owned record names the transaction file as the
// library names it, which the exit handler removes; its owner is -1 once
// the handler has done so.
struct Entry : kavrel::owned {
    ftaent h;
    // The path as the caller gave it and the transaction file beside the
    // name that path led to: what the handle shows.
    char given[PATH_MAX];
    char shown_txfile[kTxNameMax];
    // The file the path led to when it was locked, a symbolic link
    // followed and a relative path joined to the working folder of then, so
    // that a commit replaces that file wherever the process is by then and
    // leaves a link at the path a link.
    char target[PATH_MAX];
    char txfile[kTxNameMax];
};

// The open transactions; each record is freed by its closefta.
constinit kavrel::owned_list registry = {};

// As many links in a row as the system itself follows.
constexpr int kMaxLinks = 40;

// The name at the end of the symbolic links that `path` is, into out (size
// bytes); `path` itself when it is no link. What is missing is left to the
// open to report. 0, ELOOP, ENAMETOOLONG or the errno of readlink.
int follow_links(const char *path, char *out, size_t size)
{
    size_t len = strlen(path);
    if (len >= size)
        return ENAMETOOLONG;
    memcpy(out, path, len + 1);
    for (int hops = 0;; hops++) {
        struct stat st;
        if (lstat(out, &st) != 0 || !S_ISLNK(st.st_mode))
            return 0;
        if (hops == kMaxLinks)
            return ELOOP;
        char link[PATH_MAX];
        ssize_t n = readlink(out, link, sizeof link);
        if (n < 0)
            return errno;
        if (static_cast<size_t>(n) >= sizeof link)
            return ENAMETOOLONG;
        link[n] = '\0';
        // A relative link is read from the folder that holds it.
        size_t keep = 0;
        if (link[0] != '/') {
            const char *slash = strrchr(out, '/');
            keep = slash != nullptr ? static_cast<size_t>(slash - out) + 1 : 0;
        }
        if (keep + static_cast<size_t>(n) >= size)
            return ENAMETOOLONG;
        memcpy(out + keep, link, static_cast<size_t>(n) + 1);
    }
}

// Opens and locks the regular file that path leads to; the descriptor is
// positioned at its start and in blocking mode. `shown` gets the name with
// links followed, `full` the same joined to the working folder, which is
// the name the file was locked under. Returns 0 or an error number.
int lock_target(const char *path, kavrel::Fd &fd, struct stat &st, char (&shown)[PATH_MAX],
                char (&full)[PATH_MAX])
{
    for (;;) {
        // The path as given, through the kernel: it follows a link only
        // where it would for the caller (not another user's link in a
        // sticky shared folder), and an O_PATH open only looks, so a device
        // or a FIFO at the end is never opened.
        kavrel::Fd look(open(path, O_PATH | O_CLOEXEC));
        if (!look.ok())
            return errno;
        if (fstat(look.get(), &st) != 0)
            return errno;
        if (!S_ISREG(st.st_mode))
            return EACCES;
        // The name the transaction file goes beside and the commit
        // replaces. It counts only while it leads to the file the kernel
        // reached: the links are read again here, and may have changed.
        int err = follow_links(path, shown, sizeof shown);
        // A link that was replaced or removed while it was read: the
        // kernel's open decides again what the path leads to.
        if (err == EINVAL || err == ENOENT)
            continue;
        if (err == 0)
            err = kavrel::absolute_path(shown, full, sizeof full);
        if (err != 0)
            return err;
        // Without O_NONBLOCK a FIFO swapped in at the name would hold the
        // open until a writer came, with every signal blocked. A terminal
        // is never made the controlling one.
        fd.reset(open(full, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!fd.ok())
            return errno;
        struct stat now;
        if (fstat(fd.get(), &now) != 0)
            return errno;
        if (now.st_dev != st.st_dev || now.st_ino != st.st_ino)
            continue;
        int rc;
        while ((rc = flock(fd.get(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
        }
        if (rc != 0)
            return errno;
        // A commit replaced the file between our open and our lock, and its
        // lock is worthless now: the name holds a new file. The old one may
        // still be linked under another name, so its link count does not
        // tell; only the file at the name does.
        if (lstat(full, &now) != 0) {
            if (errno == ENOENT)
                continue;
            return errno;
        }
        if (now.st_dev == st.st_dev && now.st_ino == st.st_ino)
            break;
    }
    int fl = fcntl(fd.get(), F_GETFL);
    if (fl < 0 || fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0)
        return errno;
    return 0;
}

// Creates the transaction file. A file of that name while we hold the
// target's lock belongs to no live transaction (the name holds our pid, and
// a transaction on this file would hold the lock): a process with our pid,
// in another run or another pid namespace, was killed before it closed it.
// So it is stale, and is replaced once.
int create_txfile(const char *name, kavrel::Fd &fd)
{
    for (int tries = 0;; tries++) {
        fd.reset(open(name, O_RDWR | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0600));
        if (fd.ok())
            return 0;
        if (errno != EEXIST || tries == 1)
            return errno;
        if (unlink(name) != 0 && errno != ENOENT)
            return EEXIST;
    }
}

int open_tx(const char *path, ftaent *&out, const kavrel::BlockAll &block)
{
    kavrel::Fd lockfd;
    struct stat st;
    char shown[PATH_MAX], full[PATH_MAX];
    int err = lock_target(path, lockfd, st, shown, full);
    if (err != 0)
        return err;

    // Both names fit PATH_MAX; a transaction name that ends up too long is
    // refused by open below.
    pid_t self = getpid();
    unsigned long id = static_cast<unsigned long>(self);
    char name[kTxNameMax], fullname[kTxNameMax];
    int n = snprintf(name, sizeof name, "%s-fta%lu", shown, id);
    int fn = snprintf(fullname, sizeof fullname, "%s-fta%lu", full, id);
    if (n < 0 || static_cast<size_t>(n) >= sizeof name || fn < 0 ||
        static_cast<size_t>(fn) >= sizeof fullname)
        return ENAMETOOLONG;

    kavrel::Fd ftafd;
    if ((err = create_txfile(fullname, ftafd)) != 0)
        return err;

    // Without its exit handler the transaction file would outlive an exit
    // before closefta: give up.
    if ((err = kavrel::owned_register(registry, block)) != 0) {
        ftafd.reset();
        lockfd.reset();
        unlink(fullname);
        return err;
    }

    // The path and every name made from it fit their fields: the lock
    // above opened the path, which is shorter than PATH_MAX then, and both
    // transaction names were measured against kTxNameMax.
    auto *e = static_cast<Entry *>(malloc(sizeof(Entry)));
    if (e == nullptr) {
        ftafd.reset();
        lockfd.reset();
        unlink(fullname);
        return ENOMEM;
    }
    memcpy(e->given, path, strlen(path) + 1);
    memcpy(e->shown_txfile, name, static_cast<size_t>(n) + 1);
    memcpy(e->target, full, strlen(full) + 1);
    memcpy(e->txfile, fullname, static_cast<size_t>(fn) + 1);
    e->owner = self;
    e->capacity = sizeof e->txfile;
    e->path = e->txfile;
    e->h.path = e->given;
    e->h.mode = st.st_mode & 0777;
    e->h.lockfd = lockfd.release();
    e->h.ftapath = e->shown_txfile;
    e->h.ftafd = ftafd.release();
    kavrel::owned_link(registry, *e, block);
    out = &e->h;
    return 0;
}

// The folder that holds `file` (an absolute name), opened for a sync, or -1.
int open_folder(const char *file)
{
    char dir[PATH_MAX];
    size_t len = static_cast<size_t>(strrchr(file, '/') - file);
    if (len == 0)
        len = 1;
    memcpy(dir, file, len);
    dir[len] = '\0';
    return open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// The open transaction whose handle is h, or null: h is only compared, so a
// handle that is not ours is never followed.
Entry *find_tx(const ftaent *h)
{
    for (kavrel::owned *o = registry.head; o != nullptr; o = o->next) {
        auto *e = static_cast<Entry *>(o);
        if (&e->h == h)
            return e;
    }
    return nullptr;
}

// The system's EPERM (an immutable or append-only file or folder) comes
// back as EACCES: closefta's EPERM says the handle is another process's and
// still there, and a caller that believed it would use a freed handle.
int not_eperm(int err)
{
    return err == EPERM ? EACCES : err;
}

// Puts the new content and its permission bits on disk and then renames it
// onto the target, so that a crash at any moment leaves the whole old or the
// whole new file, never an empty one. With FTA_SYNC the folder follows, so
// that the new name survives a crash once this returns. 0, or the errno;
// the transaction file is removed when the target was not touched, and
// stays when the rename itself failed.
int commit(const Entry &e, int flags)
{
    int err = 0;
    if (fchmod(e.h.ftafd, e.h.mode) != 0 || fsync(e.h.ftafd) != 0)
        err = errno;
    // The folder is opened before anything changes, so that a folder the
    // caller may not read costs a sync of the whole file system afterwards,
    // not a failure once the new content is already in place.
    kavrel::Fd folder;
    if (err == 0 && (flags & FTA_SYNC))
        folder.reset(open_folder(e.target));
    if (err != 0) {
        unlink(e.txfile);
        return err;
    }
    // Still locked: whoever waits for the lock gets it only once the new
    // file is in place, and then finds another file at the name.
    if (rename(e.txfile, e.target) != 0)
        return errno;
    if (flags & FTA_SYNC) {
        int rc = folder.ok() ? fsync(folder.get()) : syncfs(e.h.ftafd);
        if (rc != 0)
            return errno;
    }
    return 0;
}

int close_tx(ftaent *h, int flags, const kavrel::BlockAll &block)
{
    Entry *e = find_tx(h);
    if (e == nullptr)
        return EINVAL;
    if (e->owner != getpid())
        return EPERM;
    int err = 0;
    if (flags & FTA_COMMIT)
        err = commit(*e, flags);
    else if (unlink(e->txfile) != 0)
        err = errno;
    close(e->h.ftafd);
    // Released by hand, not left to the close: a child forked since
    // openfta shares the open file and its lock, and would keep it.
    flock(e->h.lockfd, LOCK_UN);
    close(e->h.lockfd);
    kavrel::owned_unlink(registry, *e, block);
    free(e);
    return not_eperm(err);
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
        err = open_tx(path, h, block);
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
        err = close_tx(h, flags, block);
    }
    if (err != 0) {
        errno = err;
        return -1;
    }
    return 0;
}

} // extern "C"
