// Pid files: creation, take-over from a named holder, release, and removal
// at exit of every file the process still holds.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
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

// "%10lu\n": ten characters of pid and a newline.
constexpr int kRecordLen = 11;
// A read of this many bytes that fills the buffer is no record.
constexpr int kReadMax = 20;
// Waits for the lock: 20 pauses of 10 ms, so at most 21 attempts.
constexpr int kLockWaits = 20;
constexpr int kLockPauseMs = 10;
// Passes of a creation whose file is removed or replaced under it.
constexpr int kMaxPasses = 100;

// Never through a planted link, never blocking on a FIFO and never taking a
// terminal as the controlling one: what is at the path is only looked at
// until it is known to be a regular file.
constexpr int kOpenFlags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// The pid files the process holds, removed at its end.
constinit kavrel::owned_list registry = {};

bool known_op(int op)
{
    switch (op) {
    case PIDF_REMOVE:
    case PIDF_CREATE:
    case PIDF_DETACH:
    case PIDF_REMOVE | PIDF_DETACH:
    case PIDF_TAKEOVER:
    case PIDF_CREATE | PIDF_TAKEOVER:
        return true;
    default:
        return false;
    }
}

bool record_byte(char c)
{
    return (c >= '0' && c <= '9') || c == ' ' || c == '\n';
}

// The live owner named by the record at the descriptor's offset, into
// *owner. 0, or the errno: that of read, ESRCH for no valid record, that of
// getpgid. *got, when given, receives what read returned.
int pidfread(int fd, pid_t *owner, ssize_t *got = nullptr)
{
    char buf[kReadMax];
    ssize_t n = read(fd, buf, sizeof buf);
    if (got != nullptr)
        *got = n;
    if (n < 0)
        return errno;
    if (n == 0 || n == kReadMax)
        return ESRCH;
    buf[n] = '\0';
    for (ssize_t i = n - 1; i >= 0; i--)
        if (!record_byte(buf[i]))
            return ESRCH;
    char *end = buf;
    // Base 0 is the format's rule, not a slip: a record with a leading 0 is
    // octal ("010" names pid 8) to every reader of these files; the bytes
    // checked above let no "0x" through.
    long pid = strtol(buf, &end, 0);
    // A blank behind the number is what a half-made record looks like.
    if (end == buf || (*end != '\0' && *end != '\n'))
        return ESRCH;
    // getpgid(0) answers for the caller itself: no stored 0 names a holder.
    if (pid <= 0)
        return ESRCH;
    if (getpgid(static_cast<pid_t>(pid)) == -1)
        return errno;
    *owner = static_cast<pid_t>(pid);
    return 0;
}

// The caller's record for the file `path` names now: the file of that name
// in the folder the path leads to now, so a relative path that led
// elsewhere when the file was made, or a folder renamed, linked or mounted
// over since, finds nothing. Null when there is none.
kavrel::owned *find_held(const char *path, pid_t self)
{
    const char *leaf;
    struct stat folder;
    if (kavrel::stat_folder(path, folder, leaf) != 0)
        return nullptr;
    return kavrel::owned_find(registry, folder, leaf, self);
}

// 0, or the errno of the release: ENOENT when the caller holds no such
// file, or that of a removal the system refused (released all the same).
int release(const char *path, int op, pid_t self, const kavrel::BlockAll &block)
{
    kavrel::owned *e = find_held(path, self);
    if (e == nullptr)
        return ENOENT;
    return kavrel::owned_release(*e, !(op & PIDF_DETACH), block);
}

// Opens the pid file `leaf` of the folder `dir` read-write into fd,
// creating it unless this is a take-over; *made tells whether this open
// made it. 0, or the errno.
int open_pidf(int dir, const char *leaf, bool takeover, kavrel::Fd &fd, bool *made)
{
    *made = false;
    if (takeover) {
        fd.reset(openat(dir, leaf, kOpenFlags));
    } else {
        fd.reset(openat(dir, leaf, kOpenFlags | O_CREAT | O_EXCL, 0644));
        *made = fd.ok();
        // An existing file is opened for creation all the same, so that the
        // kernel's rule for creating in a sticky shared folder holds for it
        // as for any create-open (fs.protected_regular: another user's file
        // there is not taken). One removed in between is simply made.
        if (!fd.ok() && errno == EEXIST) {
            fd.reset(openat(dir, leaf, kOpenFlags | O_CREAT, 0644));
            // A file we may not write names someone else's service; one we
            // could write but may not create-open is that rule's refusal.
            if (!fd.ok() && errno == EACCES)
                return faccessat(dir, leaf, R_OK | W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0
                           ? EACCES
                           : EEXIST;
        }
    }
    return fd.ok() ? 0 : errno;
}

// 0 when the descriptor is a regular file, whose device and inode *st then
// holds. O_NONBLOCK stays set: it changes nothing for a regular file, and
// the descriptor never leaves the call.
int check_regular(int fd, struct stat *st)
{
    if (fstat(fd, st) == -1)
        return errno;
    if (!S_ISREG(st->st_mode))
        return EINVAL;
    return 0;
}

// Never waits in the kernel: a holder that keeps the lock costs the caller
// about 200 ms and then EBUSY. 0, or the errno.
int lock_pidf(int fd)
{
    int waits = kLockWaits;
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            return 0;
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK)
            return errno;
        if (waits-- == 0)
            return EBUSY;
        sleepx(kLockPauseMs);
    }
}

// Writes the caller's record over whatever the file held and cuts the file
// behind it, so that the file names the caller alone. `held` is what the
// read of the record returned: a regular file that gave at most a record's
// length ended there, and the record covers all of it. 0, or the errno.
int write_record(int fd, pid_t self, ssize_t held)
{
    char rec[kRecordLen + 1];
    snprintf(rec, sizeof rec, "%10lu\n", static_cast<unsigned long>(self));
    int done = 0;
    while (done < kRecordLen) {
        ssize_t n = pwrite(fd, rec + done, static_cast<size_t>(kRecordLen - done), done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            return EIO;
        done += static_cast<int>(n);
    }
    if ((held < 0 || held > kRecordLen) && ftruncate(fd, kRecordLen) == -1)
        return errno;
    return 0;
}

// Removes the file this call made when the call fails after all: while it
// is still the file at the name and still empty, no process has written a
// record into it, and nobody else counts on it.
void remove_made(int dir, const char *leaf, int fd)
{
    struct stat mine, now;
    if (fstat(fd, &mine) == 0 && mine.st_size == 0 &&
        fstatat(dir, leaf, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == mine.st_dev &&
        now.st_ino == mine.st_ino)
        unlinkat(dir, leaf, 0);
}

// One pass of a creation or take-over on the file `leaf` of the folder
// `dir`: 0 with the record written, EAGAIN when the file at the name
// changed under the pass and it must start again, or the errno.
int take_once(int dir, const char *leaf, bool takeover, pid_t expected, pid_t self)
{
    // The close gives the lock back: no other descriptor refers to this
    // open file, since nothing is duplicated or forked during the call.
    kavrel::Fd fd;
    bool made;
    int err = open_pidf(dir, leaf, takeover, fd, &made);
    if (err != 0)
        return err;
    struct stat st;
    if ((err = check_regular(fd.get(), &st)) != 0)
        return err;
    if ((err = lock_pidf(fd.get())) != 0) {
        // ENOLCK and the like: the file made for nothing goes again.
        if (made)
            remove_made(dir, leaf, fd.get());
        return err;
    }
    ssize_t held;
    pid_t owner = -1;
    (void)pidfread(fd.get(), &owner, &held);
    if (owner != expected)
        return EBUSY;
    // Removed after we opened it: a file nobody can find under the path
    // names nobody, so make a new one. A second hard link keeps the
    // removed file's link count up: only the file now at the path tells.
    // A file this call made itself is no exception: a process still
    // registered for the path from an earlier file (a launcher whose
    // worker took that file over and removed it) removes whatever is at
    // the path when it releases or exits, and that may fall between our
    // open and our lock.
    struct stat now;
    if (fstatat(dir, leaf, &now, AT_SYMLINK_NOFOLLOW) == -1) {
        if (errno == ENOENT)
            return EAGAIN;
        err = errno;
        if (made)
            remove_made(dir, leaf, fd.get());
        return err;
    }
    if (now.st_dev != st.st_dev || now.st_ino != st.st_ino)
        return EAGAIN;
    if ((err = write_record(fd.get(), self, held)) != 0) {
        // A file that named nobody before our record (one this call
        // made, or an empty leftover) would now hold part of a record
        // that nobody removes: it goes, while the lock still says it is
        // ours to remove.
        if (!takeover && held == 0)
            unlinkat(dir, leaf, 0);
        return err;
    }
    return 0;
}

// Creation (expected -1) or take-over from `expected`. 0, or the errno.
int take(const char *path, bool takeover, pid_t expected, pid_t self, const kavrel::BlockAll &block)
{
    // Without its exit handler the file would outlive the process while its
    // maker counts on its removal: no file then.
    int err = kavrel::owned_register(registry, block);
    if (err != 0)
        return err;
    // The file stays bound to the folder it is made in: the exit handler
    // and a release reach it there, wherever the process is by then and
    // whatever is renamed or mounted above that folder.
    kavrel::Fd dir;
    const char *leaf;
    if ((err = kavrel::open_folder(path, dir, leaf)) != 0)
        return err;
    size_t len = strlen(leaf);
    kavrel::owned *e = kavrel::owned_take(registry, len + 1, self, block);
    if (e == nullptr)
        return ENOMEM;
    // Each pass that starts again follows a file that another process
    // removed or replaced under this one; the bound keeps a name that
    // changes without end from holding the call for ever.
    for (int pass = 0; pass < kMaxPasses; pass++) {
        err = take_once(dir.get(), leaf, takeover, expected, self);
        if (err == 0) {
            kavrel::owned_claim(*e, dir.release(), leaf, len, self, block);
            return 0;
        }
        if (err != EAGAIN)
            return err;
    }
    return EBUSY;
}

} // namespace

extern "C" {

int pidflock(const char *path, int op, ...)
{
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    int err;
    {
        kavrel::BlockAll block;
        pid_t self = getpid();
        if (!known_op(op)) {
            err = EINVAL;
        } else if (op & (PIDF_CREATE | PIDF_TAKEOVER)) {
            pid_t expected = -1;
            if (op & PIDF_TAKEOVER) {
                va_list ap;
                va_start(ap, op);
                expected = va_arg(ap, int);
                va_end(ap);
            }
            err = take(path, (op & PIDF_TAKEOVER) != 0, expected, self, block);
        } else {
            err = release(path, op, self, block);
        }
    }
    if (err != 0) {
        errno = err;
        return -1;
    }
    return 0;
}

pid_t pidfstat(const char *path)
{
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // What is at the path is only looked at until it is known to be a
    // regular file: a FIFO must not hold the open, a terminal must not
    // become the caller's controlling one.
    kavrel::Fd fd(open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.ok())
        return -1;
    struct stat st;
    if (fstat(fd.get(), &st) == -1)
        return -1;
    // The answers of pidflock for the same path.
    if (S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    pid_t owner;
    int err = pidfread(fd.get(), &owner);
    if (err != 0) {
        errno = err;
        return -1;
    }
    return owner;
}

} // extern "C"
