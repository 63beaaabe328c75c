// Guards shared by the library's sources: the block-all bracket, an errno
// keeper and a descriptor owner. base/ is the support layer under every
// subsystem: any folder of the library may include it, and it includes
// nothing of theirs, only the public header. Each destructor leaves errno as it found
// it, so "errno = err; return -1;" inside a guarded scope stays true after
// the guards have run, and errno is set only after the mask is back.
#ifndef KAVREL_BASE_GUARD_H
#define KAVREL_BASE_GUARD_H

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include "kavrel.h"

namespace kavrel {

// Blocks every signal for the guard's lifetime and then puts back exactly
// the mask it found, so guards nest and a handler that exits through _exitx
// never sees the state they protect half changed.
class BlockAll {
public:
    BlockAll() noexcept : ok_(sigxblock(&saved_) == 0) {}
    ~BlockAll() { restore(); }
    BlockAll(const BlockAll &) = delete;
    BlockAll &operator=(const BlockAll &) = delete;

    // Puts the saved mask back early (between batches of work, say); the
    // destructor then does nothing. Returns the result of sigprocmask.
    int restore() noexcept
    {
        if (!ok_)
            return 0;
        ok_ = false;
        int err = errno;
        int rc = sigprocmask(SIG_SETMASK, &saved_, nullptr);
        errno = err;
        return rc;
    }
    // Blocks again after restore().
    void reblock() noexcept
    {
        if (!ok_)
            ok_ = sigxblock(&saved_) == 0;
    }

private:
    sigset_t saved_;
    bool ok_;
};

// Keeps errno across a stretch of clean-up calls.
class ErrnoKeeper {
public:
    ErrnoKeeper() noexcept : err_(errno) {}
    ~ErrnoKeeper() { errno = err_; }
    ErrnoKeeper(const ErrnoKeeper &) = delete;
    ErrnoKeeper &operator=(const ErrnoKeeper &) = delete;

private:
    int err_;
};

// Owns a descriptor and closes it on every path unless released.
class Fd {
public:
    explicit Fd(int fd = -1) noexcept : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;

    int get() const noexcept { return fd_; }
    bool ok() const noexcept { return fd_ >= 0; }
    int release() noexcept
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) noexcept
    {
        if (fd_ >= 0) {
            int err = errno;
            close(fd_);
            errno = err;
        }
        fd_ = fd;
    }

private:
    int fd_;
};

} // namespace kavrel

#endif
