// The path entry shared by the pid-file and temporary-file registries: a
// record with its text buffer directly behind it, in one allocation. Each
// registry is a list headed by one process-wide pointer, newest first.
// Entries are never freed; one whose owner is not the calling process
// (released, or inherited across fork) is reused for a new path.
#ifndef KAVREL_FILE_PATHENT_H
#define KAVREL_FILE_PATHENT_H

#include <stdlib.h>
#include <string.h>
#include <sys/types.h>

namespace kavrel {

struct pathent {
    pathent *next;
    pid_t owner;     // -1 when released or never used
    size_t capacity; // bytes of the text buffer, the terminating zero included
    char *text;      // points just behind the record
};

// The first entry, newest first, that `self` does not own and whose buffer
// holds `capacity` bytes; otherwise a new one with exactly that capacity and
// owner -1, linked at the head. Null when no memory is left. Call with every
// signal blocked: the list is linked only once the entry is complete.
inline pathent *pathent_take(pathent *&head, size_t capacity, pid_t self)
{
    for (pathent *e = head; e != nullptr; e = e->next)
        if (e->owner != self && e->capacity >= capacity)
            return e;
    auto *e = static_cast<pathent *>(malloc(sizeof(pathent) + capacity));
    if (e == nullptr)
        return nullptr;
    e->owner = -1;
    e->capacity = capacity;
    e->text = reinterpret_cast<char *>(e + 1);
    e->text[0] = '\0';
    e->next = head;
    head = e;
    return e;
}

// The newest entry that `self` owns for exactly `path`, or null.
inline pathent *pathent_find(pathent *head, const char *path, pid_t self)
{
    for (pathent *e = head; e != nullptr; e = e->next)
        if (e->owner == self && strcmp(e->text, path) == 0)
            return e;
    return nullptr;
}

} // namespace kavrel

#endif
