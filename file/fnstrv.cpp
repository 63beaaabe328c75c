// fnstrv: reads a stream until one of a list of strings has gone by. The
// bytes between the places where a match can get past its first byte are
// skipped by the matcher (file/strmatch.h); at those places every string's
// match is followed byte by byte.
#include <alloca.h>
#include <stddef.h>
#include <stdio.h>

#include "file/streambuf.h"
#include "file/strmatch.h"
#include "kavrel.h"

namespace {

// A count of -1: no limit, the stream is read to its end and nothing is
// counted.
constexpr unsigned kToTheEnd = 0xFFFFFFFFu;

} // namespace

extern "C" {

int fnstrv(FILE *stream, int count, const char *const *strv)
{
    int k = 0;
    while (strv[k] != nullptr) {
        if (strv[k][0] == '\0')
            return k;
        k++;
    }
    const unsigned char *const *s = reinterpret_cast<const unsigned char *const *>(strv);
    // Per string, the position of the last byte matched so far, -1 for none.
    int *state = static_cast<int *>(alloca(static_cast<size_t>(k) * sizeof(int) + 1));
    for (int i = 0; i < k; i++)
        state[i] = -1;

    kavrel::Strings t;
    kavrel::strings_build(t, s, k);

    unsigned left = static_cast<unsigned>(count);
    kavrel::StreamLock lock(stream);
    // Between events (file/strmatch.h): the byte read last, and whether one was.
    unsigned char prev = 0;
    bool skipping = false;
    for (;;) {
        if (left == 0)
            return -1;
        const unsigned char *p = kavrel::buffered_next(stream);
        const unsigned char *end = kavrel::buffered_end(stream);
        int c;
        if (p < end) {
            if (left != kToTheEnd && static_cast<size_t>(end - p) > left)
                end = p + left;
            if (skipping) {
                const unsigned char *e = kavrel::next_event(t, prev, p, end);
                if (left != kToTheEnd)
                    left -= static_cast<unsigned>(e - p);
                if (e == end) {
                    kavrel::consume_to(stream, end);
                    prev = end[-1];
                    continue;
                }
                // The states the skipped bytes left behind.
                if (e != p)
                    prev = e[-1];
                for (int i = 0; i < k; i++)
                    state[i] = s[i][1] != '\0' && s[i][0] == prev ? 0 : -1;
                skipping = false;
                p = e;
            }
            c = *p;
            kavrel::consume_to(stream, p + 1);
        } else {
            c = getc_unlocked(stream);
            if (c == EOF)
                return -1;
            if (skipping) {
                if (!t.event(prev, static_cast<unsigned char>(c))) {
                    prev = static_cast<unsigned char>(c);
                    if (left != kToTheEnd)
                        left--;
                    continue;
                }
                for (int i = 0; i < k; i++)
                    state[i] = s[i][1] != '\0' && s[i][0] == prev ? 0 : -1;
                skipping = false;
            }
        }
        if (left != kToTheEnd)
            left--;
        int most = -1;
        for (int i = 0; i < k; i++) {
            const unsigned char *si = s[i];
            int at = state[i];
            // On purpose no backtracking: a broken partial match falls back
            // to the first byte only, so an occurrence that starts inside it
            // is missed unless it starts with the byte that broke it.
            if (c == si[at + 1]) {
                state[i] = ++at;
                if (si[at + 1] == '\0')
                    return i;
            } else if (c == si[0]) {
                state[i] = at = 0;
                if (si[1] == '\0')
                    return i;
            } else {
                state[i] = at = -1;
            }
            if (at > most)
                most = at;
        }
        if (most <= 0) {
            prev = static_cast<unsigned char>(c);
            skipping = true;
        }
    }
}

} // extern "C"
