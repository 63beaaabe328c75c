// The files a process owns and removes at its end: one record per file, a
// list of them per family (pid files, transaction files, temporary files),
// the once-only registration of the list's exit handler, and that handler.
// The rules every family's files live by are kept here, once:
//   - every change of a list happens with all signals blocked (the calls
//     that change one take the caller's BlockAll as proof), and a record is
//     complete before it is linked, so a handler that exits through _exitx
//     walks a list that is whole;
//   - a record carries the pid of the process that made it: after fork a
//     child never removes its parent's files, and may reuse its records;
//   - each list's exit handler goes on the cleanup stack once.
// Also the name under which a file is remembered: a relative path would
// name another file once the process has changed its working folder.
#ifndef KAVREL_FILE_OWNED_H
#define KAVREL_FILE_OWNED_H

#include <stddef.h>
#include <sys/types.h>

#include "base/guard.h"

namespace kavrel {

// One file the process removes at exit while it owns it. A family that
// needs more per file (a transaction's handle) derives its record from
// this one.
struct owned {
    owned *next;
    pid_t owner;     // -1 when released, removed at exit, or never used
    size_t capacity; // bytes of the path's buffer, the terminating zero included
    char *path;      // the absolute name the file is removed under
};

// A family's files, newest first, and whether its exit handler is on the
// cleanup stack.
struct owned_list {
    owned *head;
    bool registered;
};

// Puts the list's exit handler on the cleanup stack unless it is there.
// 0, or the errno of _addcleanup. A failed registration is not remembered:
// the family's call fails, since a file that would never be removed at exit
// is one its maker counts on in vain, and the next call tries again.
int owned_register(owned_list &list, const BlockAll &);

// A record of the list for a path of `capacity` bytes: the first, newest
// first, that `self` does not own and whose buffer is large enough (one
// released, or inherited across fork), else a new one with exactly that
// capacity and owner -1, linked at the head. Records made here are never
// freed. Null when no memory is left.
owned *owned_take(owned_list &list, size_t capacity, pid_t self, const BlockAll &);

// Makes `e`, taken for at least len + 1 bytes, name `path` (len bytes) for
// `self`. The path is in place before the owner is set, so the exit handler
// never finds the record naming another file.
void owned_claim(owned &e, const char *path, size_t len, pid_t self, const BlockAll &);

// The newest record that `self` owns for exactly `path`, or null.
owned *owned_find(const owned_list &list, const char *path, pid_t self);

// Ends the caller's ownership of `e`, removing the file first when asked.
void owned_release(owned &e, bool remove, const BlockAll &);

// For records the family allocates and frees itself: links a complete
// record at the head, and unlinks one (false when it is not in the list).
void owned_link(owned_list &list, owned &e, const BlockAll &);
bool owned_unlink(owned_list &list, owned &e, const BlockAll &);

// `path` itself when it starts with "/", else the working folder, "/" and
// `path`, into out (size bytes). 0, or the errno of getcwd, or ENAMETOOLONG.
// No allocation, so callers keep the allocations they already count.
int absolute_path(const char *path, char *out, size_t size);

} // namespace kavrel

#endif
