// The name under which a file is remembered for later: a relative path
// would name another file once the process has changed its working folder,
// so it is joined to the folder it was given in.
#ifndef KAVREL_FILE_ABSPATH_H
#define KAVREL_FILE_ABSPATH_H

#include <errno.h>
#include <stddef.h>
#include <string.h>
#include <unistd.h>

namespace kavrel {

// `path` itself when it starts with "/", else the working folder, "/" and
// `path`, into out (size bytes). 0, or the errno of getcwd, or ENAMETOOLONG.
// No allocation, so callers keep the allocations they already count.
inline int absolute_path(const char *path, char *out, size_t size)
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

#endif
