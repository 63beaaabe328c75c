// Search of a file name in PATH or in a caller's list of directories. Only
// existence is tested: a caller that wants a program checks the rest itself.
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "kavrel.h"

namespace {

// Writes dir (its first dirlen bytes), a "/" unless dir already ends with
// one, name and a zero byte to out, which has room for all of it.
void joinpath(char *out, const char *dir, size_t dirlen, const char *name, size_t namelen)
{
    memcpy(out, dir, dirlen);
    if (dir[dirlen - 1] != '/')
        out[dirlen++] = '/';
    memcpy(out + dirlen, name, namelen + 1);
}

// 0 when the candidate path of name in the directory dir[0..dirlen) exists,
// else the errno: EINVAL, ENAMETOOLONG or that of access. PATH elements are
// tested where they stand, uncopied.
int findpin(const char *name, const char *dir, size_t dirlen)
{
    if (dirlen == 0)
        return EINVAL;
    size_t namelen = strlen(name);
    size_t slash = dir[dirlen - 1] != '/' ? 1 : 0;
    // The kernel refuses any path of PATH_MAX bytes or more, so a fixed
    // buffer of that size answers every candidate; a longer one would only
    // cost stack that PATH or the name could make as large as they like.
    if (dirlen + slash + namelen + 1 > PATH_MAX)
        return ENAMETOOLONG;
    char path[PATH_MAX];
    joinpath(path, dir, dirlen, name, namelen);
    return access(path, F_OK) == 0 ? 0 : errno;
}

} // namespace

extern "C" {

int findp(const char *name, char *buf)
{
    if (name == nullptr || *name == '\0' || buf == nullptr) {
        errno = EINVAL;
        return -1;
    }
    const char *path = getenv("PATH");
    if (path == nullptr || *path == '\0') {
        errno = ENOENT;
        return -1;
    }
    for (const char *elem = path;;) {
        const char *end = strchrnul(elem, ':');
        size_t len = static_cast<size_t>(end - elem);
        // An empty element does not stand for the current directory: that
        // is searched only when an element names it.
        if (len != 0 && findpin(name, elem, len) == 0) {
            joinpath(buf, elem, len, name, strlen(name));
            return 0;
        }
        if (*end == '\0')
            break;
        elem = end + 1;
    }
    errno = ENOENT;
    return -1;
}

int findpv(const char *name, const char *const *dirs)
{
    if (name == nullptr || *name == '\0' || dirs == nullptr) {
        errno = EINVAL;
        return -1;
    }
    for (int i = 0; dirs[i] != nullptr; i++)
        if (findpin(name, dirs[i], strlen(dirs[i])) == 0)
            return i;
    errno = ENOENT;
    return -1;
}

} // extern "C"
