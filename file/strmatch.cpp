// The matcher's table and its two ways of finding the next event: byte by
// byte, and through a vector filter of 16-byte blocks whose every hit is
// checked exactly.
#include "file/strmatch.h"

#include <stddef.h>
#include <string.h>

#include <emmintrin.h>

#include "file/sse2.h"

namespace kavrel {

namespace {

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
const unsigned char *next_event_plain(const Strings &t, unsigned char prev, const unsigned char *p,
                                      const unsigned char *end)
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
template <int N, bool Any> SSE2_INLINE __m128i event_bytes(const Filter &f, const unsigned char *q)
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
template <int N, bool Any> SSE2_INLINE unsigned event_mask(const Filter &f, const unsigned char *q)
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
SSE2_FN const unsigned char *scan_events(const Strings &t, const Filter &g, const unsigned char *q,
                                         const unsigned char *end)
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

} // namespace

void strings_build(Strings &t, const unsigned char *const *s, int k)
{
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
    t.none = k == 0;
    t.sse2 = have_sse2();
}

const unsigned char *next_event(const Strings &t, unsigned char prev, const unsigned char *p,
                                const unsigned char *end)
{
    return t.none   ? end
           : t.sse2 ? next_event_sse2(t, prev, p, end)
                    : next_event_plain(t, prev, p, end);
}

} // namespace kavrel
