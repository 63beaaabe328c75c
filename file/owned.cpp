// The lists of files a process owns, their exit handler and the absolute
// names they are kept under.
#include "file/owned.h"

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "kavrel.h"

namespace kavrel {

namespace {

// The exit handler of one list, whose address is the handler's word.
// Descriptors and locks go with the process; only the names need us.
void remove_owned(intptr_t word)
{
    ErrnoKeeper keep;
    BlockAll block;
    auto *list = reinterpret_cast<owned_list *>(word);
    pid_t self = getpid();
    for (owned *e = list->head; e != nullptr; e = e->next) {
        if (e->owner == self) {
            unlink(e->path);
            e->owner = -1;
        }
    }
}

} // namespace

int owned_register(owned_list &list, const BlockAll &)
{
    if (list.registered)
        return 0;
    if (_addcleanup(remove_owned, reinterpret_cast<intptr_t>(&list)) < 0)
        return errno;
    list.registered = true;
    return 0;
}

owned *owned_take(owned_list &list, size_t capacity, pid_t self, const BlockAll &)
{
    for (owned *e = list.head; e != nullptr; e = e->next)
        if (e->owner != self && e->capacity >= capacity)
            return e;
    auto *e = static_cast<owned *>(malloc(sizeof(owned) + capacity));
    if (e == nullptr)
        return nullptr;
    e->owner = -1;
    e->capacity = capacity;
    e->path = reinterpret_cast<char *>(e + 1);
    e->path[0] = '\0';
    e->next = list.head;
    list.head = e;
    return e;
}

void owned_claim(owned &e, const char *path, size_t len, pid_t self, const BlockAll &)
{
    memcpy(e.path, path, len);
    e.path[len] = '\0';
    e.owner = self;
}

owned *owned_find(const owned_list &list, const char *path, pid_t self)
{
    for (owned *e = list.head; e != nullptr; e = e->next)
        if (e->owner == self && strcmp(e->path, path) == 0)
            return e;
    return nullptr;
}

void owned_release(owned &e, bool remove, const BlockAll &)
{
    if (remove)
        unlink(e.path);
    e.owner = -1;
}

void owned_link(owned_list &list, owned &e, const BlockAll &)
{
    e.next = list.head;
    list.head = &e;
}

bool owned_unlink(owned_list &list, owned &e, const BlockAll &)
{
    owned **link = &list.head;
    while (*link != nullptr && *link != &e)
        link = &(*link)->next;
    if (*link == nullptr)
        return false;
    *link = e.next;
    return true;
}

int absolute_path(const char *path, char *out, size_t size)
{
    size_t len = strlen(path);
    if (path[0] == '/') {
        if (len >= size)
            return ENAMETOOLONG;
        memcpy(out, path, len + 1);
        return 0;
    }
    if (getcwd(out, size) == nullptr)
        return errno == ERANGE ? ENAMETOOLONG : errno;
    size_t dlen = strlen(out);
    // A working folder of "/" already ends in the separator.
    bool slash = dlen == 0 || out[dlen - 1] != '/';
    if (dlen + (slash ? 1 : 0) + len >= size)
        return ENAMETOOLONG;
    if (slash)
        out[dlen++] = '/';
    memcpy(out + dlen, path, len + 1);
    return 0;
}

} // namespace kavrel
