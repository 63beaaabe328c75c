// Moving descriptors onto fixed numbers: one at a time (pshift) or the three
// standard ones in one go (pstack), with a way back when a slot fails.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "kavrel.h"
#include "base/guard.h"

namespace {

bool is_open(int fd)
{
    return fcntl(fd, F_GETFD) != -1;
}

// A standard number is taken only for its own slot, or for a later slot
// that the same number was also given for its own slot (in = err = 0, say),
// which the plan turns into a copy of that slot. Anything else, such as
// descriptor 1 for standard input or two standard descriptors to swap,
// would have the plan close or overwrite a slot before it is read.
bool plan_fits(const int given[3])
{
    for (int slot = 0; slot < 3; slot++) {
        int fd = given[slot];
        if (fd < 0 || fd > 2 || fd == slot)
            continue;
        if (fd > slot || given[fd] != fd)
            return false;
    }
    return true;
}

// Where each slot takes its descriptor from: a descriptor given for several
// slots goes onto the first of them, the later ones copy that slot, and it
// is closed once.
struct Plan {
    int source[3];
    bool close[3];
};

Plan make_plan(int in, int out, int err)
{
    Plan p;
    p.source[0] = in;
    p.source[1] = (out != -1 && out == in) ? 0 : out;
    if (err != -1 && err == in)
        p.source[2] = 0;
    else if (err != -1 && err == out)
        p.source[2] = 1;
    else
        p.source[2] = err;
    p.close[0] = true;
    p.close[1] = p.source[1] != 0;
    p.close[2] = p.source[2] != 0 && p.source[2] != 1;
    return p;
}

// pshift with PSH_SAVE, but the copy is taken above 2. At the lowest free
// number it would land on a standard slot the caller had closed: a later
// slot would then overwrite the copy, or a slot left alone would come back
// holding it. The copy goes to *saved (-1 on failure); 0, or the errno.
int shift_saved(int slot, int source, int flags, int *saved)
{
    *saved = fcntl(slot, F_DUPFD_CLOEXEC, 3);
    if (*saved < 0)
        return errno;
    if (pshift(slot, source, flags) < 0) {
        int err = errno;
        close(*saved);
        *saved = -1;
        return err;
    }
    return 0;
}

} // namespace

extern "C" {

int pshift(int target, int source, int flags)
{
    int saved = -1;
    if (flags & PSH_SAVE) {
        // Close-on-exec like every descriptor the library makes: a program
        // started meanwhile gets the old descriptor only when it is put back.
        saved = fcntl(target, F_DUPFD_CLOEXEC, 0);
        if (saved < 0)
            return -1;
        // The copy takes the lowest free number: getting the source's number
        // back means the source was not open, and the dup2 below would
        // "move" the copy onto the target and report success.
        if (saved == source) {
            close(saved);
            errno = EBADF;
            return -1;
        }
    }
    if (dup2(source, target) < 0) {
        if (saved >= 0) {
            kavrel::ErrnoKeeper keep;
            close(saved);
        }
        return -1;
    }
    if ((flags & PSH_CLOSE) && source != target)
        close(source);
    return (flags & PSH_SAVE) ? saved : target;
}

int pstack(stdfds *save, int in, int out, int err)
{
    const int given[3] = {in, out, err};
    if (!plan_fits(given)) {
        // Nothing is moved; the descriptors above 2 are still taken over,
        // so the caller never has to tell which ones it still owns.
        for (int slot = 0; slot < 3; slot++) {
            int fd = given[slot];
            bool seen = false;
            for (int k = 0; k < slot; k++)
                seen = seen || given[k] == fd;
            if (fd > 2 && !seen)
                close(fd);
        }
        errno = EINVAL;
        return -1;
    }

    Plan plan = make_plan(in, out, err);
    // A source that is not open now is a failed slot from the start: the
    // saved copies take the lowest free numbers, and one of them landing on
    // that number would be moved onto the slot as if it had been given.
    bool open_at_start[3];
    for (int slot = 0; slot < 3; slot++) {
        int src = plan.source[slot];
        open_at_start[slot] = src == -1 || src < slot || is_open(src);
    }

    int *fields[3] = {nullptr, nullptr, nullptr};
    if (save != nullptr) {
        fields[0] = &save->in;
        fields[1] = &save->out;
        fields[2] = &save->err;
    }
    int failure = 0;
    int slot_errno[3] = {0, 0, 0};

    for (int slot = 0; slot < 3; slot++) {
        int src = plan.source[slot];
        int result = -1;
        if (src == -1) {
            // left alone
        } else if (src < slot && slot_errno[src] != 0) {
            // Copying a slot that failed would put the old descriptor of
            // that slot here instead of the one given.
            slot_errno[slot] = slot_errno[src];
        } else if (!open_at_start[slot]) {
            slot_errno[slot] = EBADF;
        } else {
            int flags = plan.close[slot] ? PSH_CLOSE : 0;
            int shift_err;
            if (save != nullptr)
                shift_err = shift_saved(slot, src, flags, &result);
            else
                shift_err = (result = pshift(slot, src, flags)) < 0 ? errno : 0;
            if (shift_err != 0) {
                slot_errno[slot] = shift_err;
                if (plan.close[slot] && src != slot)
                    close(src);
            }
        }
        if (slot_errno[slot] != 0)
            failure = slot_errno[slot];
        if (fields[slot] != nullptr)
            *fields[slot] = src == -1 ? -1 : result;
    }

    if (failure == 0)
        return 0;
    if (save != nullptr)
        for (int slot = 0; slot < 3; slot++)
            if (*fields[slot] != -1)
                (void)pshift(slot, *fields[slot], PSH_CLOSE);
    errno = failure;
    return -1;
}

} // extern "C"
