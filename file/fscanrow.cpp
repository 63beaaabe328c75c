// fscanrow: a line of a stream into the caller's buffer, ending at LF, CR,
// CR LF or LF CR. The line is found and copied a run of the stream's buffer
// at a time, in one pass, with SSE2 where the processor has it.
#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <emmintrin.h>

#include "file/sse2.h"
#include "file/streambuf.h"
#include "kavrel.h"

namespace {

// The offset of the first LF or CR of p[0, n), or n.
size_t find_eol_plain(const unsigned char *p, size_t n)
{
    size_t i = 0;
    // Four bytes at a time: a byte of x is zero exactly where the word had
    // LF (or CR), and the high bit marks it; the marks are exact only up to
    // the first zero byte, which is all the loop asks for.
    for (; i + 4 <= n; i += 4) {
        uint32_t w;
        memcpy(&w, p + i, 4);
        uint32_t a = w ^ 0x0a0a0a0au, b = w ^ 0x0d0d0d0du;
        uint32_t za = (a - 0x01010101u) & ~a, zb = (b - 0x01010101u) & ~b;
        if (((za | zb) & 0x80808080u) != 0)
            break;
    }
    for (; i < n; i++)
        if (p[i] == '\n' || p[i] == '\r')
            return i;
    return n;
}

// take_run: copies the run p[0, n) to dst up to its first LF or CR and
// returns that byte's offset, or n when the run has none. The caller has
// room for n bytes at dst; no byte behind the line is written, so the
// caller's buffer past the row stays as it was.
size_t take_run_plain(const unsigned char *p, size_t n, char *dst)
{
    const size_t upto = find_eol_plain(p, n);
    memcpy(dst, p, upto);
    return upto;
}

// Bit i: byte i of v is LF or CR.
SSE2_INLINE unsigned eol_bits(__m128i v, __m128i lf, __m128i cr)
{
    return static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(v, cr))));
}

SSE2_INLINE __m128i load16(const unsigned char *p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

SSE2_INLINE void store16(char *p, __m128i v)
{
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v);
}

// Fewer than 16 bytes, as two moves of 8, 4 or 1 that may overlap.
SSE2_INLINE void copy_short(char *dst, const unsigned char *p, size_t k)
{
    if (k >= 8) {
        const __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p));
        const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p + k - 8));
        _mm_storel_epi64(reinterpret_cast<__m128i *>(dst), a);
        _mm_storel_epi64(reinterpret_cast<__m128i *>(dst + k - 8), b);
    } else if (k >= 4) {
        uint32_t a, b;
        memcpy(&a, p, 4);
        memcpy(&b, p + k - 4, 4);
        memcpy(dst, &a, 4);
        memcpy(dst + k - 4, &b, 4);
    } else if (k != 0) {
        const unsigned char a = p[0], b = p[k / 2], c = p[k - 1];
        dst[0] = static_cast<char>(a);
        dst[k / 2] = static_cast<char>(b);
        dst[k - 1] = static_cast<char>(c);
    }
}

// Each block is stored as soon as it is known to hold no ending, and the
// line's last piece as the 16 bytes that end at the ending, overlapping
// what was stored: the bytes go by once, and most lines are too short for
// a separate copy to pay for its call.
SSE2_FN size_t take_run_sse2(const unsigned char *p, size_t n, char *dst)
{
    if (n < 16)
        return take_run_plain(p, n, dst);
    const __m128i lf = _mm_set1_epi8('\n'), cr = _mm_set1_epi8('\r');
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m128i v = load16(p + i);
        if (unsigned m = eol_bits(v, lf, cr)) {
            const size_t k = i + static_cast<size_t>(__builtin_ctz(m));
            if (k >= 16)
                store16(dst + k - 16, load16(p + k - 16));
            else
                copy_short(dst, p, k);
            return k;
        }
        store16(dst + i, v);
    }
    // The last 16 bytes, overlapping what was looked at already (no hit
    // there): loads never reach past the run, which may end the buffer.
    if (i < n) {
        const __m128i v = load16(p + n - 16);
        if (unsigned m = eol_bits(v, lf, cr)) {
            const size_t k = n - 16 + static_cast<size_t>(__builtin_ctz(m));
            store16(dst + k - 16, load16(p + k - 16));
            return k;
        }
        store16(dst + n - 16, v);
    }
    return n;
}

// Ends the row at the line ending c, just read: the other byte of a CR LF
// or LF CR pair goes with it. When the byte behind the ending is in the
// buffer, what getc_unlocked and an ungetc of that byte would do comes down
// to moving the read pointer.
char *end_row(FILE *stream, int c, char *buf, size_t n)
{
    const int pair = c == '\n' ? '\r' : '\n';
    const unsigned char *next = kavrel::buffered_next(stream);
    if (next < kavrel::buffered_end(stream)) {
        if (*next == pair)
            kavrel::consume_to(stream, next + 1);
    } else {
        int d = getc_unlocked(stream);
        if (d != EOF && d != pair)
            ungetc(d, stream);
    }
    buf[n] = '\n';
    buf[n + 1] = '\0';
    return buf;
}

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
    const bool sse2 = kavrel::have_sse2();
    kavrel::StreamLock lock(stream);
    size_t n = 0;
    for (;;) {
        // A char store may alias the stream's read pointers, so a byte loop
        // would reload them after every byte; a run is found and copied in
        // one pass instead.
        const unsigned char *p = kavrel::buffered_next(stream);
        const size_t avail = static_cast<size_t>(kavrel::buffered_end(stream) - p);
        const size_t room = len - 1 - n;
        const size_t take = avail < room ? avail : room;
        if (take != 0) {
            const size_t upto =
                sse2 ? take_run_sse2(p, take, buf + n) : take_run_plain(p, take, buf + n);
            n += upto;
            if (upto < take) {
                kavrel::consume_to(stream, p + upto + 1);
                return end_row(stream, p[upto], buf, n);
            }
            kavrel::consume_to(stream, p + upto);
            if (n == len - 1) {
                buf[n] = '\0';
                return buf;
            }
        }
        // The buffer is used up and getc_unlocked refills it.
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
        // n is at most len - 2 here, so LF and zero both fit.
        if (c == '\n' || c == '\r')
            return end_row(stream, c, buf, n);
        buf[n++] = static_cast<char>(c);
        if (n == len - 1) {
            buf[n] = '\0';
            return buf;
        }
    }
}

} // extern "C"
