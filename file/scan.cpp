// Line reading and string scanning on stdio streams. Each call takes the
// stream's lock once and reads through the unlocked stdio interface, so a
// line is never interleaved with another thread's reads.
//
// Both calls consume the bytes getc_unlocked would hand out one by one as
// runs taken straight from the stream's buffer: glibc's read pointers
// _IO_read_ptr and _IO_read_end, the very ones getc_unlocked reads. The
// same bytes go by and the stream ends at the same place; getc_unlocked
// itself is called only to refill the buffer, so the end of the stream, a
// read error and an interrupted read reach the caller exactly as before.
#include <alloca.h>
#include <cpuid.h>
#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <emmintrin.h>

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

// The build targets every i386, so the vector loops are chosen at run time.
// The processor is asked once (cpuid is dear under a hypervisor); threads
// that race to ask first all store the same answer. 0: not asked yet.
constinit int sse2_known = 0;

__attribute__((noinline, cold)) bool ask_sse2()
{
    unsigned a, b, c, d;
    const int known = __get_cpuid(1, &a, &b, &c, &d) != 0 && (d & bit_SSE2) != 0 ? 2 : 1;
    __atomic_store_n(&sse2_known, known, __ATOMIC_RELAXED);
    return known == 2;
}

// Inline, as it is asked once per line.
inline bool have_sse2()
{
    const int known = __atomic_load_n(&sse2_known, __ATOMIC_RELAXED);
    return known == 0 ? ask_sse2() : known == 2;
}

// ---------------------------------------------------------------------------
// fscanrow: the first LF or CR of a run, in one pass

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

#define SSE2_FN __attribute__((target("sse2")))
#define SSE2_INLINE __attribute__((target("sse2"), always_inline)) inline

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

SSE2_INLINE void store16(char *p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v); }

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

// ---------------------------------------------------------------------------
// fnstrv
//
// A string's match can only get past its first byte at a byte that follows
// the string's first byte and equals its second (for a one-byte string: at
// its byte). Call that an event. Between events every string's state is
// none or 0, and 0 exactly for the strings whose first byte is the byte just
// read, so the state never needs to be kept there: the bytes up to the next
// event are skipped, and the states are set again from the byte before it.

struct Strings {
    int k;
    const unsigned char *const *s;
    // For each byte c: 0 when no event ends with c, else 1 + the index of
    // the set of bytes that, read just before c, make one. A set is kept
    // for each distinct byte an event can end with, not for each string,
    // and no event ends with a zero byte: at most 255 sets, however long
    // the list, so a caller's stack pays one int a string and this.
    static constexpr int kMaxSets = 255;
    uint8_t slot[256];
    uint32_t before[kMaxSets][8];
    // The distinct bytes an event can end with, and those that can start
    // one, for the vector filter (only the first few are kept).
    static constexpr int kFew = 4;
    unsigned char ends[kFew], starts[kFew];
    int nends = 0, nstarts = 0;
    bool ends_overflow = false, starts_overflow = false, has_single = false;

    // The one byte that must come before c for an event, or -1.
    int sole_before(unsigned char c) const
    {
        const uint32_t *set = before[slot[c] - 1];
        int found = -1;
        for (int w = 0; w < 8; w++) {
            if (set[w] == 0)
                continue;
            if (found >= 0 || (set[w] & (set[w] - 1)) != 0)
                return -1;
            found = w * 32 + __builtin_ctz(set[w]);
        }
        return found;
    }

    bool event(unsigned char prev, unsigned char c) const
    {
        unsigned j = slot[c];
        return j != 0 && (before[j - 1][prev >> 5] >> (prev & 31) & 1u) != 0;
    }
};

void add_few(unsigned char *set, int &n, bool &overflow, unsigned char c)
{
    for (int i = 0; i < n; i++)
        if (set[i] == c)
            return;
    if (n == Strings::kFew)
        overflow = true;
    else
        set[n++] = c;
}

// Looks for the first event in [p, end), given the byte read before p;
// returns end when there is none.
const unsigned char *next_event_plain(const Strings &t, unsigned char prev,
                                      const unsigned char *p, const unsigned char *end)
{
    for (; p < end; prev = *p++)
        if (t.slot[*p] != 0 && t.event(prev, *p))
            return p;
    return end;
}

// The vector filter: the bytes an event may end with (each with the one
// byte it must follow when there is only one), or else those it may start
// with.
struct Filter {
    __m128i want[Strings::kFew];
    __m128i after[Strings::kFew];
    __m128i any[Strings::kFew]; // all ones where `after` does not apply
    bool by_end;
};

// Byte i all ones: the pair ending at q + i may be an event. N is the
// number of bytes the filter holds and Any whether some of them may follow
// any byte, both fixed so that the filter stays in registers and does no
// work it cannot need.
template <int N, bool Any>
SSE2_INLINE __m128i event_bytes(const Filter &f, const unsigned char *q)
{
    __m128i cur = _mm_loadu_si128(reinterpret_cast<const __m128i *>(q));
    __m128i pre = _mm_loadu_si128(reinterpret_cast<const __m128i *>(q - 1));
    __m128i m = _mm_setzero_si128();
    if (f.by_end) {
        for (int i = 0; i < N; i++) {
            __m128i after = _mm_cmpeq_epi8(pre, f.after[i]);
            if (Any)
                after = _mm_or_si128(after, f.any[i]);
            m = _mm_or_si128(m, _mm_and_si128(_mm_cmpeq_epi8(cur, f.want[i]), after));
        }
    } else {
        for (int i = 0; i < N; i++)
            m = _mm_or_si128(m, _mm_cmpeq_epi8(pre, f.want[i]));
    }
    return m;
}

// Bit i: the pair ending at q + i may be an event.
template <int N, bool Any>
SSE2_INLINE unsigned event_mask(const Filter &f, const unsigned char *q)
{
    return static_cast<unsigned>(_mm_movemask_epi8(event_bytes<N, Any>(f, q)));
}

// The first event among the hits m of the pairs ending at q + i.
SSE2_INLINE const unsigned char *first_event(const Strings &t, const unsigned char *q, unsigned m)
{
    for (; m != 0; m &= m - 1) {
        const unsigned char *e = q + __builtin_ctz(m);
        if (t.event(e[-1], e[0]))
            return e;
    }
    return nullptr;
}

// The first event in [q, end), where the pair ending at q reaches back
// into the run and end - q is at least 32.
template <int N, bool Any>
SSE2_FN const unsigned char *scan_events(const Strings &t, const Filter &g,
                                         const unsigned char *q, const unsigned char *end)
{
    const Filter f = g;
    constexpr bool Wide = N == 1 && !Any;
    // Hits are rare, so a filter of one byte pair tests 64 bytes with one
    // movemask and looks into a block only when it has one. With more in
    // the filter, 64 bytes at a time measured slower than 32.
    for (; Wide && end - q >= 64; q += 64) {
        const __m128i hits = _mm_or_si128(
            _mm_or_si128(event_bytes<N, Any>(f, q), event_bytes<N, Any>(f, q + 16)),
            _mm_or_si128(event_bytes<N, Any>(f, q + 32), event_bytes<N, Any>(f, q + 48)));
        if (_mm_movemask_epi8(hits) == 0)
            continue;
        for (int j = 0; j < 64; j += 32) {
            unsigned m = event_mask<N, Any>(f, q + j) | event_mask<N, Any>(f, q + j + 16) << 16;
            if (m != 0)
                if (const unsigned char *e = first_event(t, q + j, m))
                    return e;
        }
    }
    for (; end - q >= 32; q += 32) {
        unsigned m = event_mask<N, Any>(f, q) | event_mask<N, Any>(f, q + 16) << 16;
        if (m != 0)
            if (const unsigned char *e = first_event(t, q, m))
                return e;
    }
    // What is left, as one or two blocks that end at the run's end; the
    // bytes they share with the loop's had no event.
    const unsigned char *e = nullptr;
    if (end - q > 16)
        e = first_event(t, end - 32,
                        event_mask<N, Any>(f, end - 32) | event_mask<N, Any>(f, end - 16) << 16);
    else if (end > q)
        e = first_event(t, end - 16, event_mask<N, Any>(f, end - 16));
    return e != nullptr ? e : end;
}

template <bool Any>
SSE2_FN const unsigned char *scan_with(const Strings &t, const Filter &f, int n,
                                       const unsigned char *q, const unsigned char *end)
{
    switch (n) {
    case 1:
        return scan_events<1, Any>(t, f, q, end);
    case 2:
        return scan_events<2, Any>(t, f, q, end);
    case 3:
        return scan_events<3, Any>(t, f, q, end);
    default:
        return scan_events<4, Any>(t, f, q, end);
    }
}

SSE2_FN const unsigned char *next_event_sse2(const Strings &t, unsigned char prev,
                                             const unsigned char *p, const unsigned char *end)
{
    // The filter looks at the event's last byte (and the byte before, when
    // only one can come there), or at its first when that set is the
    // smaller one (possible only without one-byte strings). Every hit is
    // checked exactly.
    Filter f;
    f.by_end = !t.ends_overflow && (t.has_single || t.starts_overflow || t.nends <= t.nstarts);
    if (!f.by_end && (t.starts_overflow || t.has_single))
        return next_event_plain(t, prev, p, end);
    if (end - p < 33)
        return next_event_plain(t, prev, p, end);
    // The first byte pairs with prev, which lies outside the run.
    if (t.event(prev, *p))
        return p;
    const int n = f.by_end ? t.nends : t.nstarts;
    bool any = false;
    for (int i = 0; i < n; i++) {
        const unsigned char c = f.by_end ? t.ends[i] : t.starts[i];
        f.want[i] = _mm_set1_epi8(static_cast<char>(c));
        const int b = f.by_end ? t.sole_before(c) : -1;
        f.after[i] = _mm_set1_epi8(static_cast<char>(b < 0 ? 0 : b));
        f.any[i] = b < 0 ? _mm_set1_epi8(-1) : _mm_setzero_si128();
        any = any || (f.by_end && b < 0);
    }
    return any ? scan_with<true>(t, f, n, p + 1, end) : scan_with<false>(t, f, n, p + 1, end);
}

// Ends the row at the line ending c, just read: the other byte of a CR LF
// or LF CR pair goes with it. When the byte behind the ending is in the
// buffer, what getc_unlocked and an ungetc of that byte would do comes down
// to moving the read pointer.
char *end_row(FILE *stream, int c, char *buf, size_t n)
{
    const int pair = c == '\n' ? '\r' : '\n';
    if (stream->_IO_read_ptr < stream->_IO_read_end) {
        if (static_cast<unsigned char>(*stream->_IO_read_ptr) == pair)
            stream->_IO_read_ptr++;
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
    const bool sse2 = have_sse2();
    StreamLock lock(stream);
    size_t n = 0;
    for (;;) {
        // A char store may alias the stream's read pointers, so a byte loop
        // would reload them after every byte; a run is found and copied in
        // one pass instead.
        const unsigned char *p = reinterpret_cast<const unsigned char *>(stream->_IO_read_ptr);
        const size_t avail = static_cast<size_t>(stream->_IO_read_end - stream->_IO_read_ptr);
        const size_t room = len - 1 - n;
        const size_t take = avail < room ? avail : room;
        if (take != 0) {
            const size_t upto =
                sse2 ? take_run_sse2(p, take, buf + n) : take_run_plain(p, take, buf + n);
            n += upto;
            stream->_IO_read_ptr += upto;
            if (upto < take) {
                stream->_IO_read_ptr++;
                return end_row(stream, p[upto], buf, n);
            }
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

    Strings t;
    t.k = k;
    t.s = s;
    memset(t.slot, 0, sizeof t.slot);
    int nsets = 0;
    for (int i = 0; i < k; i++) {
        const unsigned char c0 = s[i][0], c1 = s[i][1];
        const unsigned char end = c1 == '\0' ? c0 : c1;
        if (t.slot[end] == 0) {
            memset(t.before[nsets], 0, 32);
            t.slot[end] = static_cast<uint8_t>(++nsets);
        }
        uint32_t *set = t.before[t.slot[end] - 1];
        if (c1 == '\0') {
            // A one-byte string is an event whatever came before it.
            memset(set, 0xff, 32);
            t.has_single = true;
        } else {
            set[c0 >> 5] |= 1u << (c0 & 31);
            add_few(t.starts, t.nstarts, t.starts_overflow, c0);
        }
        add_few(t.ends, t.nends, t.ends_overflow, end);
    }
    const bool sse2 = have_sse2();

    unsigned left = static_cast<unsigned>(count);
    StreamLock lock(stream);
    // Between events (see Strings): the byte read last, and whether one was.
    unsigned char prev = 0;
    bool skipping = false;
    for (;;) {
        if (left == 0)
            return -1;
        const unsigned char *p = reinterpret_cast<const unsigned char *>(stream->_IO_read_ptr);
        const unsigned char *end = reinterpret_cast<const unsigned char *>(stream->_IO_read_end);
        int c;
        if (p < end) {
            if (left != kNoLimit && static_cast<size_t>(end - p) > left)
                end = p + left;
            if (skipping) {
                const unsigned char *e = k == 0 ? end
                                         : sse2 ? next_event_sse2(t, prev, p, end)
                                                : next_event_plain(t, prev, p, end);
                if (left != kNoLimit)
                    left -= static_cast<unsigned>(e - p);
                if (e == end) {
                    stream->_IO_read_ptr = reinterpret_cast<char *>(const_cast<unsigned char *>(end));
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
            stream->_IO_read_ptr = reinterpret_cast<char *>(const_cast<unsigned char *>(p + 1));
        } else {
            c = getc_unlocked(stream);
            if (c == EOF)
                return -1;
            if (skipping) {
                if (!t.event(prev, static_cast<unsigned char>(c))) {
                    prev = static_cast<unsigned char>(c);
                    if (left != kNoLimit)
                        left--;
                    continue;
                }
                for (int i = 0; i < k; i++)
                    state[i] = s[i][1] != '\0' && s[i][0] == prev ? 0 : -1;
                skipping = false;
            }
        }
        if (left != kNoLimit)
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
