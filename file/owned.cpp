// The lists of files a process owns, their exit handler and the folders
// they are kept by.
#include "file/owned.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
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
            unlinkat(e->dir, e->name, 0);
            // Closed as well: a handler run by _docleanup is no exit.
            close(e->dir);
            e->dir = -1;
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
    e->dir = -1;
    e->name = reinterpret_cast<char *>(e + 1);
    e->name[0] = '\0';
    e->next = list.head;
    list.head = e;
    return e;
}

void owned_claim(owned &e, int dir, const char *name, size_t len, pid_t self, const BlockAll &)
{
    memcpy(e.name, name, len);
    e.name[len] = '\0';
    e.dir = dir;
    e.owner = self;
}

owned *owned_find(const owned_list &list, const struct stat &folder, const char *name, pid_t self)
{
    for (owned *e = list.head; e != nullptr; e = e->next) {
        struct stat st;
        if (e->owner == self && strcmp(e->name, name) == 0 && fstat(e->dir, &st) == 0 &&
            st.st_dev == folder.st_dev && st.st_ino == folder.st_ino)
            return e;
    }
    return nullptr;
}

int owned_release(owned &e, bool remove, const BlockAll &)
{
    int err = 0;
    if (remove && unlinkat(e.dir, e.name, 0) != 0 && errno != ENOENT)
        err = errno;
    close(e.dir);
    e.dir = -1;
    e.owner = -1;
    return err;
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

int open_folder(const char *path, Fd &dir, const char *&leaf)
{
    const char *slash = strrchr(path, '/');
    size_t len = slash != nullptr ? static_cast<size_t>(slash - path) : 0;
    leaf = slash != nullptr ? slash + 1 : path;
    if (slash != nullptr && *leaf == '\0') {
        leaf = ".";
        len = strlen(path);
    }
    // "/." behind the folder's name: a symbolic link that names the folder
    // is followed as any link on the way to a file is, as a plain open of
    // the file's path would follow it.
    char folder[PATH_MAX];
    if (slash == nullptr)
        memcpy(folder, ".", 2);
    else if (len + 3 > sizeof folder)
        return ENAMETOOLONG;
    else {
        memcpy(folder, path, len);
        memcpy(folder + len, "/.", 3);
    }
    dir.reset(open(folder, O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir.ok())
        return errno;
    // A record may keep it for the life of the process: never in the place
    // of a standard descriptor that the caller has closed and will open
    // again, expecting that number.
    if (dir.get() <= 2) {
        int high = fcntl(dir.get(), F_DUPFD_CLOEXEC, 3);
        if (high < 0)
            return errno;
        dir.reset(high);
    }
    return 0;
}

} // namespace kavrel
