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
//   - a file is kept by the folder it was made in (a descriptor of that
//     folder) and its name there, so that its removal reaches that file
//     whatever is renamed, linked or mounted above the folder later.
#ifndef KAVREL_FILE_OWNED_H
#define KAVREL_FILE_OWNED_H

#include <stddef.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "base/guard.h"

namespace kavrel {

// One file the process removes at exit while it owns it. A family that
// needs more per file (a transaction's handle) derives its record from
// this one.
struct owned {
    owned *next;
    pid_t owner;     // -1 when released, removed at exit, or never used
    size_t capacity; // bytes of the name's buffer, the terminating zero included
    int dir;         // the folder the file is in (O_PATH), -1 when released
    char *name;      // the file's name in that folder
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
// freed. Null when no memory is left. A record inherited across fork keeps
// the parent's folder descriptor when it is claimed again: the child's copy
// of it may be closed, and its number another descriptor's by now, so it
// is left to the child's exec (close-on-exec) or exit.
owned *owned_take(owned_list &list, size_t capacity, pid_t self, const BlockAll &);

// Makes `e`, taken for at least len + 1 bytes, name `name` (len bytes) in
// the folder `dir` for `self`; the record owns the descriptor from here on.
// The name is in place before the owner is set, so the exit handler never
// finds the record naming another file.
void owned_claim(owned &e, int dir, const char *name, size_t len, pid_t self, const BlockAll &);

// The newest record that `self` owns for the file `name` in the folder
// whose device and inode `folder` holds, or null.
owned *owned_find(const owned_list &list, const struct stat &folder, const char *name, pid_t self);

// Ends the caller's ownership of `e`, removing the file first when asked,
// and closes its folder. 0, or the errno of a removal the system refused
// (a file already gone is no failure); the record is released either way.
int owned_release(owned &e, bool remove, const BlockAll &);

// For records the family allocates and frees itself: links a complete
// record at the head, and unlinks one (false when it is not in the list).
void owned_link(owned_list &list, owned &e, const BlockAll &);
bool owned_unlink(owned_list &list, owned &e, const BlockAll &);

// Opens the folder that holds `path` (its name up to the last "/", the root
// folder for "/name", or the working folder; a path that ends in "/" is
// itself the folder) into `dir`,
// with O_PATH, and points `leaf` at the file's name in it ("." for a path
// that ends in "/"). 0, or the errno of the open, or ENAMETOOLONG.
int open_folder(const char *path, Fd &dir, const char *&leaf);

} // namespace kavrel

#endif
