// Line reading and string scanning on stdio streams. Each call takes the
// stream's lock once and reads through the unlocked stdio interface, so a
// line is never interleaved with another thread's reads.
#include <alloca.h>
#include <errno.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "kavrel.h"

namespace {

constexpr unsigned kNoLimit = 0xFFFFFFFFu;

class StreamLock {
public:
    explicit StreamLock(FILE *f) noexcept : f_(f) { flockfile(f_); }
    ~StreamLock() { funlockfile(f_); }
    StreamLock(const StreamLock &) = delete;
    StreamLock &operator=(const StreamLock &) = delete;

private:
    FILE *f_;
};

} // namespace

extern "C" {

char *fscanrow(char *buf, size_t len, FILE *stream)
{
    if (buf == nullptr || len == 0 || stream == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    if (len == 1) {
        buf[0] = '\0';
        return buf;
    }
    StreamLock lock(stream);
    size_t n = 0;
    for (;;) {
        // The bytes getc_unlocked would hand out one by one are taken as a
        // run from the stream's buffer (glibc's read pointers, the very ones
        // getc_unlocked reads), up to the first line-ending byte or
        // the room left: the same bytes and the same stream position, but
        // no reload of the buffer pointers after every stored byte (a char
        // store may alias them, so a byte loop cannot keep them in
        // registers).
        const char *p = stream->_IO_read_ptr;
        size_t room = len - 1 - n;
        size_t take = static_cast<size_t>(stream->_IO_read_end - p);
        if (take > room)
            take = room;
        if (take != 0) {
            const void *lf = memchr(p, '\n', take);
            size_t upto = lf != nullptr ? static_cast<size_t>(static_cast<const char *>(lf) - p) : take;
            const void *cr = memchr(p, '\r', upto);
            if (cr != nullptr)
                upto = static_cast<size_t>(static_cast<const char *>(cr) - p);
            memcpy(buf + n, p, upto);
            n += upto;
            stream->_IO_read_ptr += upto;
            if (n == len - 1) {
                buf[n] = '\0';
                return buf;
            }
        }
        // A line-ending byte, or the buffer is used up and getc_unlocked
        // refills it.
        int c = getc_unlocked(stream);
        // A read that a signal handler cut short (EINTR, without SA_RESTART)
        // ends the call like any read error, with what was read so far and
        // the stream's error flag set, as fgetc does: a caller that bounds a
        // read with alarm gets control back.
        if (c == EOF) {
            if (n == 0)
                return nullptr;
            buf[n] = '\0';
            return buf;
        }
        if (c == '\n' || c == '\r') {
            int pair = c == '\n' ? '\r' : '\n';
            int d = getc_unlocked(stream);
            if (d != EOF && d != pair)
                ungetc(d, stream);
            // n is at most len - 2 here, so LF and zero both fit.
            buf[n] = '\n';
            buf[n + 1] = '\0';
            return buf;
        }
        buf[n++] = static_cast<char>(c);
        if (n == len - 1) {
            buf[n] = '\0';
            return buf;
        }
    }
}

int fnstrv(FILE *stream, int count, const char *const *strv)
{
    int k = 0;
    while (strv[k] != nullptr) {
        if (strv[k][0] == '\0')
            return k;
        k++;
    }
    // Per string, the position of the last byte matched so far, -1 for none.
    int *state = static_cast<int *>(alloca(static_cast<size_t>(k) * sizeof(int) + 1));
    for (int i = 0; i < k; i++)
        state[i] = -1;

    unsigned left = static_cast<unsigned>(count);
    StreamLock lock(stream);
    for (;;) {
        if (left == 0)
            return -1;
        int c = getc_unlocked(stream);
        if (c == EOF)
            return -1;
        if (left != kNoLimit)
            left--;
        for (int i = 0; i < k; i++) {
            const unsigned char *s = reinterpret_cast<const unsigned char *>(strv[i]);
            int p = state[i];
            // On purpose no backtracking: a broken partial match falls back
            // to the first byte only, so an occurrence that starts inside it
            // is missed unless it starts with the byte that broke it.
            if (c == s[p + 1]) {
                state[i] = p + 1;
                if (s[p + 2] == '\0')
                    return i;
            } else if (c == s[0]) {
                state[i] = 0;
                if (s[1] == '\0')
                    return i;
            } else {
                state[i] = -1;
            }
        }
    }
}

} // extern "C"
