// Temporary files under fresh names; named ones are removed at exit unless
// released first.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "base/guard.h"
#include "file/owned.h"
#include "kavrel.h"

namespace {

constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr uint32_t kStep = 7777;
constexpr int kNamesPerBatch = 62;
constexpr int kBatches = 62 * 62;

// The named files the process made, removed at its end unless released.
constinit kavrel::owned_list registry = {};
constinit uint32_t seed = 0;

// The five characters of a name: base 62, least significant digit first.
void draw(char *out, uint32_t value)
{
    for (int i = 0; i < 5; i++) {
        out[i] = kAlphabet[value % 62];
        value /= 62;
    }
}

// Creates the file in `dir`, which is neither null nor empty, and puts its
// descriptor in *out. 0, or the errno.
int make(const char *dir, const char *prefix, char *pathbuf, mode_t mode, int *out)
{
    size_t dlen = strlen(dir);
    size_t plen = strlen(prefix);
    bool slash = dir[dlen - 1] != '/';
    // A name this long is one that open refuses before looking at anything.
    size_t len = dlen + (slash ? 1 : 0) + plen + 5;
    char name[PATH_MAX];
    if (len >= sizeof name)
        return ENAMETOOLONG;
    memcpy(name, dir, dlen);
    char *p = name + dlen;
    if (slash)
        *p++ = '/';
    memcpy(p, prefix, plen);
    char *digits = p + plen;
    memcpy(digits, "aaaaa", 6);

    // The file is made in, and stays bound to, the folder of its name as
    // it is now: the exit handler and a release reach it there, wherever
    // the process is by then and whatever is renamed or mounted above it.
    kavrel::Fd folder;
    const char *leaf;
    if (int err = kavrel::open_folder(name, folder, leaf); err != 0)
        return err;
    size_t llen = strlen(leaf);
    // Buffers of whole multiples of 128 bytes, so that released records fit
    // names of other lengths too.
    size_t capacity = (llen + 16 + 127) / 128 * 128;

    // Nothing is drawn from a clock that could not be read.
    struct timespec ts = {};
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0)
        ts = {};
    pid_t self = -1;

    mode_t create_mode = pathbuf != nullptr ? mode : 0600;
    for (int batch = 0; batch < kBatches; batch++) {
        // The umask is at 0 only while no handler can run and see it; the
        // gap between batches lets pending signals through.
        kavrel::BlockAll block;
        // The seed is stirred once per call, with the first name's signals
        // blocked.
        if (batch == 0) {
            self = getpid();
            seed += (static_cast<uint32_t>(ts.tv_nsec / 1000) << 16) ^
                    static_cast<uint32_t>(ts.tv_sec) ^ static_cast<uint32_t>(self);
        }
        mode_t old_umask = umask(0);
        int fd = -1;
        for (int i = 0; i < kNamesPerBatch && fd < 0; i++) {
            seed += kStep;
            draw(digits, seed);
            fd = openat(folder.get(), leaf, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, create_mode);
            if (fd < 0 && errno != EEXIST) {
                int err = errno;
                umask(old_umask);
                return err;
            }
        }
        umask(old_umask);
        if (fd < 0)
            continue;

        if (pathbuf == nullptr) {
            unlinkat(folder.get(), leaf, 0);
            *out = fd;
            return 0;
        }
        // A named file without its exit handler would outlive the process:
        // give up.
        if (int err = kavrel::owned_register(registry, block); err != 0) {
            unlinkat(folder.get(), leaf, 0);
            close(fd);
            return err;
        }
        kavrel::owned *e = kavrel::owned_take(registry, capacity, self, block);
        if (e == nullptr) {
            unlinkat(folder.get(), leaf, 0);
            close(fd);
            return ENOMEM;
        }
        // Filled before the signals come back, so the exit handler never
        // finds an entry that names another file.
        kavrel::owned_claim(*e, folder.release(), leaf, llen, self, block);
        memcpy(pathbuf, name, len + 1);
        *out = fd;
        return 0;
    }
    return EEXIST;
}

} // namespace

extern "C" {

int tmpnfd(const char *dir, const char *prefix, char *pathbuf, mode_t mode)
{
    if (prefix == nullptr)
        prefix = "tmp";
    int fd = -1;
    int err;
    if (dir == nullptr || *dir == '\0') {
        const char *env = getenv("TMPDIR");
        // /tmp when TMPDIR is unset, empty, or no place for the file.
        bool made =
            env != nullptr && *env != '\0' && (err = make(env, prefix, pathbuf, mode, &fd)) == 0;
        if (!made)
            err = make("/tmp", prefix, pathbuf, mode, &fd);
    } else {
        err = make(dir, prefix, pathbuf, mode, &fd);
    }
    if (err != 0) {
        errno = err;
        return -1;
    }
    return fd;
}

int tmpfd(void)
{
    return tmpnfd(nullptr, nullptr, nullptr, 0);
}

int tmpnclr(const char *path, int flags)
{
    // The path names the file it names now: the file of that name in the
    // folder the path leads to now.
    int err = ENOENT;
    const char *leaf;
    struct stat folder;
    if (path != nullptr && kavrel::stat_folder(path, folder, leaf) == 0) {
        kavrel::BlockAll block;
        kavrel::owned *e = kavrel::owned_find(registry, folder, leaf, getpid());
        if (e != nullptr)
            err = kavrel::owned_release(*e, (flags & TMPN_UNLINK) != 0, block);
    }
    if (err != 0) {
        errno = err;
        return -1;
    }
    return 0;
}

} // extern "C"
