// Temporary files under fresh names; named ones are removed at exit unless
// released first.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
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

    // The registry keeps the name joined to the working folder of now, so
    // that the exit handler removes this file wherever the process is then;
    // the entry's capacity counts the directory as the registry holds it.
    char full[PATH_MAX];
    char *full_digits = nullptr;
    size_t capacity = 0;
    if (pathbuf != nullptr) {
        if (int err = kavrel::absolute_path(name, full, sizeof full); err != 0)
            return err;
        size_t flen = strlen(full);
        full_digits = full + flen - 5;
        capacity = (flen - 5 - (slash ? 1 : 0) + 16 + 127) / 128 * 128;
    }

    struct timeval tv;
    gettimeofday(&tv, nullptr);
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
            seed += (static_cast<uint32_t>(tv.tv_usec) << 16) ^
                    static_cast<uint32_t>(tv.tv_sec) ^ static_cast<uint32_t>(self);
        }
        mode_t old_umask = umask(0);
        int fd = -1;
        for (int i = 0; i < kNamesPerBatch && fd < 0; i++) {
            seed += kStep;
            draw(digits, seed);
            fd = open(name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, create_mode);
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
            unlink(name);
            *out = fd;
            return 0;
        }
        // A named file without its exit handler would outlive the process:
        // give up.
        if (int err = kavrel::owned_register(registry, block); err != 0) {
            unlink(name);
            close(fd);
            return err;
        }
        kavrel::owned *e = kavrel::owned_take(registry, capacity, self, block);
        if (e == nullptr) {
            unlink(name);
            close(fd);
            return ENOMEM;
        }
        // Filled before the signals come back, so the exit handler never
        // finds an entry that names another file.
        memcpy(full_digits, digits, 5);
        kavrel::owned_claim(*e, full, strlen(full), self, block);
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
        bool made = env != nullptr && *env != '\0' &&
                    (err = make(env, prefix, pathbuf, mode, &fd)) == 0;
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
    bool found = false;
    // The path names the file it names now, as for the exit handler.
    char full[PATH_MAX];
    if (path != nullptr && kavrel::absolute_path(path, full, sizeof full) == 0) {
        kavrel::BlockAll block;
        kavrel::owned *e = kavrel::owned_find(registry, full, getpid());
        if (e != nullptr) {
            kavrel::owned_release(*e, (flags & TMPN_UNLINK) != 0, block);
            found = true;
        }
    }
    if (!found) {
        errno = ENOENT;
        return -1;
    }
    return 0;
}

} // extern "C"
