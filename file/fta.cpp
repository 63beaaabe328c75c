// Transactional replacement of a file: the new content goes to a file beside
// the target and is renamed onto it while the target is locked, so a reader
// sees the whole old file or the whole new one.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "base/guard.h"
#include "file/owned.h"
#include "kavrel.h"

namespace {

// A transaction file's name: the target's and "-fta", a pid and perhaps a
// number.
constexpr size_t kSuffixMax = 32;
constexpr size_t kTxNameMax = PATH_MAX + kSuffixMax;
constexpr size_t kTxLeafMax = NAME_MAX + 1 + kSuffixMax;
// Names tried for a transaction file when what holds the first is not the
// caller's: "%s-fta%lu", then "%s-fta%lu.1" and on.
constexpr int kTxNames = 16;
// Passes of openfta whose target is replaced under it; each one means that
// another process committed, or the name changed, meanwhile.
constexpr int kMaxPasses = 100;
// As many links in a row as the system itself follows.
constexpr int kMaxLinks = 40;
constexpr char kAcl[] = "system.posix_acl_access";

// One open transaction. The owned record keeps the target's folder and the
// transaction file's name in it, which the exit handler removes; its owner
// is -1 once the handler has done so.
struct Entry : kavrel::owned {
    ftaent h;
    // The path as the caller gave it and the transaction file beside the
    // name that path led to: what the handle shows.
    char given[PATH_MAX];
    char shown_txfile[kTxNameMax];
    // The name of the file the path led to when it was locked (a symbolic
    // link followed) in the folder it is in, so that a commit replaces that
    // file wherever the process is by then and whatever is renamed or
    // mounted above the folder, and leaves a link at the path a link.
    char leaf[NAME_MAX + 1];
    char txleaf[kTxLeafMax];
    // The old file's owner and group, which the new file gets where the
    // caller may give them.
    uid_t uid;
    gid_t gid;
};

// The open transactions; each record is freed by its closefta.
constinit kavrel::owned_list registry = {};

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
// links followed, `dir` the folder that name is in and `leaf` (pointing
// into shown) the file's name there. Each pass has every signal blocked,
// and signals come through between passes. Returns 0 or an error number:
// EAGAIN when the file was replaced under every pass.
int lock_target(const char *path, kavrel::Fd &fd, struct stat &st, char (&shown)[PATH_MAX],
                kavrel::Fd &dir, const char *&leaf)
{
    for (int pass = 0; pass < kMaxPasses; pass++) {
        kavrel::BlockAll block;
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
            err = kavrel::open_folder(shown, dir, leaf);
        if (err != 0)
            return err;
        if (strlen(leaf) > NAME_MAX)
            return ENAMETOOLONG;
        // Without O_NONBLOCK a FIFO swapped in at the name would hold the
        // open until a writer came, with every signal blocked. A terminal
        // is never made the controlling one.
        fd.reset(openat(dir.get(), leaf, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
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
        if (fstatat(dir.get(), leaf, &now, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT)
                continue;
            return errno;
        }
        if (now.st_dev != st.st_dev || now.st_ino != st.st_ino)
            continue;
        int fl = fcntl(fd.get(), F_GETFL);
        if (fl < 0 || fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0)
            return errno;
        return 0;
    }
    fd.reset();
    return EAGAIN;
}

// Digits as "%lu" writes them (no sign, no leading zero) from s on, into
// *value; the byte behind them, or null when there are none or they do not
// fit an int.
const char *decimal(const char *s, long *value)
{
    if (*s < '1' || *s > '9')
        return nullptr;
    long v = 0;
    for (; *s >= '0' && *s <= '9'; s++) {
        v = v * 10 + (*s - '0');
        if (v > INT_MAX)
            return nullptr;
    }
    *value = v;
    return s;
}

// The pid in `name` when it is a transaction file of the target `leaf` as
// this library names one ("%s-fta%lu", or with ".%d" behind), else 0.
pid_t tx_pid(const char *name, const char *leaf, size_t llen)
{
    if (strncmp(name, leaf, llen) != 0 || strncmp(name + llen, "-fta", 4) != 0)
        return 0;
    long pid, n;
    const char *end = decimal(name + llen + 4, &pid);
    if (end != nullptr && *end == '.')
        end = decimal(end + 1, &n);
    return end != nullptr && *end == '\0' ? static_cast<pid_t>(pid) : 0;
}

// With the target's lock held, no transaction on it is open anywhere, so
// the transaction files beside it were left by processes that ended before
// they closed theirs (killed, or cut off by a power loss). Those of the
// caller's effective user whose pid no process has go. Another user's file
// stays, and so does one whose pid is alive: it may be an open transaction
// on a file that was put at the target's name by hand since. The names of
// the caller's own pid are the next step's to reuse.
void clear_stale(int dir, const char *leaf, pid_t self)
{
    kavrel::Fd list(openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!list.ok())
        return;
    size_t llen = strlen(leaf);
    uid_t me = geteuid();
    alignas(8) char buf[4096];
    ssize_t n;
    while ((n = getdents64(list.get(), buf, sizeof buf)) > 0) {
        for (ssize_t off = 0; off < n;) {
            auto *d = reinterpret_cast<struct dirent64 *>(buf + off);
            off += d->d_reclen;
            pid_t pid = tx_pid(d->d_name, leaf, llen);
            struct stat st;
            if (pid <= 0 || pid == self || fstatat(dir, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                !S_ISREG(st.st_mode) || st.st_uid != me)
                continue;
            if (kill(pid, 0) != 0 && errno == ESRCH)
                unlinkat(dir, d->d_name, 0);
        }
    }
}

// Whether the name holds what the caller may take as its own leftover: a
// regular file of its effective user (or nothing any more).
bool own_leftover(int dir, const char *name)
{
    struct stat st;
    if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;
    return S_ISREG(st.st_mode) && st.st_uid == geteuid();
}

// Creates the transaction file beside the target `leaf` and puts its name
// in txleaf. A file of our name while we hold the target's lock belongs to
// no live transaction (the name holds our pid, and a transaction on this
// file would hold the lock): a process with our pid, in another run or
// another pid namespace, was killed before it closed it. When it is ours
// it is replaced; what is not ours (another user's file, a folder) is left
// alone, and the next free name is taken instead.
int create_txfile(int dir, const char *leaf, pid_t self, kavrel::Fd &fd, char (&txleaf)[kTxLeafMax])
{
    unsigned long id = static_cast<unsigned long>(self);
    for (int i = 0; i < kTxNames; i++) {
        int n = i == 0 ? snprintf(txleaf, sizeof txleaf, "%s-fta%lu", leaf, id)
                       : snprintf(txleaf, sizeof txleaf, "%s-fta%lu.%d", leaf, id, i);
        if (n < 0 || static_cast<size_t>(n) >= sizeof txleaf)
            return ENAMETOOLONG;
        for (int again = 0; again < 2; again++) {
            fd.reset(openat(dir, txleaf, O_RDWR | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0600));
            if (fd.ok())
                return 0;
            if (errno != EEXIST)
                return errno;
            if (again == 1 || !own_leftover(dir, txleaf) ||
                (unlinkat(dir, txleaf, 0) != 0 && errno != ENOENT))
                break;
        }
    }
    return EEXIST;
}

int open_tx(const char *path, ftaent *&out)
{
    kavrel::Fd lockfd, dir;
    struct stat st;
    char shown[PATH_MAX];
    const char *leaf;
    int err = lock_target(path, lockfd, st, shown, dir, leaf);
    if (err != 0)
        return err;

    // From the transaction file's creation to its record in the list, no
    // handler may run and exit: the file would stay behind.
    kavrel::BlockAll block;
    pid_t self = getpid();
    clear_stale(dir.get(), leaf, self);
    kavrel::Fd ftafd;
    char txleaf[kTxLeafMax];
    if ((err = create_txfile(dir.get(), leaf, self, ftafd, txleaf)) != 0)
        return err;
    // Without its exit handler the transaction file would outlive an exit
    // before closefta: give up.
    if ((err = kavrel::owned_register(registry, block)) != 0) {
        unlinkat(dir.get(), txleaf, 0);
        return err;
    }
    // Every name fits its field: the lock above opened the path, which is
    // shorter than PATH_MAX then, as is the name with links followed; the
    // leaf is at most NAME_MAX long, and a suffix shorter than kSuffixMax.
    auto *e = static_cast<Entry *>(malloc(sizeof(Entry)));
    if (e == nullptr) {
        unlinkat(dir.get(), txleaf, 0);
        return ENOMEM;
    }
    size_t folder_len = static_cast<size_t>(leaf - shown);
    memcpy(e->given, path, strlen(path) + 1);
    memcpy(e->shown_txfile, shown, folder_len);
    memcpy(e->shown_txfile + folder_len, txleaf, strlen(txleaf) + 1);
    memcpy(e->leaf, leaf, strlen(leaf) + 1);
    memcpy(e->txleaf, txleaf, strlen(txleaf) + 1);
    e->uid = st.st_uid;
    e->gid = st.st_gid;
    e->owner = self;
    e->capacity = sizeof e->txleaf;
    e->dir = dir.release();
    e->name = e->txleaf;
    e->h.path = e->given;
    e->h.mode = st.st_mode & 0777;
    e->h.lockfd = lockfd.release();
    e->h.ftapath = e->shown_txfile;
    e->h.ftafd = ftafd.release();
    kavrel::owned_link(registry, *e, block);
    out = &e->h;
    return 0;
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

// The old file's owner and group for the new one where the caller may give
// them: both for root, the group alone for a member of it. What the caller
// may not give is no failure: the new file stays the caller's.
int give_owner(const Entry &e)
{
    if (fchown(e.h.ftafd, e.uid, e.gid) == 0)
        return 0;
    if (errno != EPERM && errno != EINVAL)
        return errno;
    if (fchown(e.h.ftafd, static_cast<uid_t>(-1), e.gid) == 0 || errno == EPERM || errno == EINVAL)
        return 0;
    return errno;
}

// The old file's access ACL for the new one, or none when it had none (the
// new file may have taken one from the folder's default ACL), so that the
// commit grants exactly the access the old file did. A file system without
// ACLs has nothing to copy.
int copy_acl(int from, int to)
{
    char small[4096];
    char *buf = small;
    ssize_t n = fgetxattr(from, kAcl, small, sizeof small);
    if (n < 0 && errno == ERANGE) {
        n = fgetxattr(from, kAcl, nullptr, 0);
        buf = n > 0 ? static_cast<char *>(malloc(static_cast<size_t>(n))) : nullptr;
        if (buf == nullptr)
            return n < 0 ? errno : ENOMEM;
        n = fgetxattr(from, kAcl, buf, static_cast<size_t>(n));
    }
    int err = 0;
    if (n >= 0) {
        if (fsetxattr(to, kAcl, buf, static_cast<size_t>(n), 0) != 0)
            err = errno;
    } else if (errno == ENODATA) {
        if (fremovexattr(to, kAcl) != 0 && errno != ENODATA)
            err = errno;
    } else {
        err = errno;
    }
    if (buf != small)
        free(buf);
    return err == ENOTSUP || err == EOPNOTSUPP ? 0 : err;
}

// Gives the new file the old one's owner, group, ACL and permission bits,
// puts its content and mode on disk and then renames it onto the target,
// so that a crash at any moment leaves the whole old or the whole new
// file, never an empty one. With FTA_SYNC the folder follows, so that the
// new name survives a crash once this returns. 0, or the errno; the
// transaction file is removed when the target was not touched, and stays
// when the rename itself failed.
int commit(const Entry &e, int flags)
{
    int fd = e.h.ftafd;
    int err = give_owner(e);
    if (err == 0)
        err = copy_acl(e.h.lockfd, fd);
    // After the ACL, whose mask the group bits are.
    if (err == 0 && (fchmod(fd, e.h.mode) != 0 || fsync(fd) != 0))
        err = errno;
    // The folder is opened before anything changes, so that a folder the
    // caller may not read costs a sync of the whole file system afterwards,
    // not a failure once the new content is already in place.
    kavrel::Fd folder;
    if (err == 0 && (flags & FTA_SYNC))
        folder.reset(openat(e.dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (err != 0) {
        unlinkat(e.dir, e.name, 0);
        return err;
    }
    // Still locked: whoever waits for the lock gets it only once the new
    // file is in place, and then finds another file at the name.
    if (renameat(e.dir, e.name, e.dir, e.leaf) != 0)
        return errno;
    if (flags & FTA_SYNC) {
        int rc = folder.ok() ? fsync(folder.get()) : syncfs(fd);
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
    else if (unlinkat(e->dir, e->name, 0) != 0)
        err = errno;
    close(e->h.ftafd);
    // Released by hand, not left to the close: a child forked since
    // openfta shares the open file and its lock, and would keep it.
    flock(e->h.lockfd, LOCK_UN);
    close(e->h.lockfd);
    close(e->dir);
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
    int err = open_tx(path, h);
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
