// The matcher behind fnstrv: the events at which a string's match can get
// past its first byte, found in a run of bytes without keeping any string's
// state, with a vector filter where the processor has SSE2.
//
// A string's match can only get past its first byte at a byte that follows
// the string's first byte and equals its second (for a one-byte string: at
// its byte). Call that an event. Between events every string's state is
// none or 0, and 0 exactly for the strings whose first byte is the byte just
// read, so the state never needs to be kept there: the bytes up to the next
// event are skipped, and the states are set again from the byte before it.
#ifndef KAVREL_FILE_STRMATCH_H
#define KAVREL_FILE_STRMATCH_H

#include <stdint.h>

namespace kavrel {

// The events of one list of strings, built once per call on its stack.
struct Strings {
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
    // Whether the vector filter may be used; no strings: no event ever.
    bool sse2 = false;
    bool none = false;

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

// The table of the k strings s, none of them empty.
void strings_build(Strings &t, const unsigned char *const *s, int k);

// The first event in [p, end), given the byte read before p; end when there
// is none.
const unsigned char *next_event(const Strings &t, unsigned char prev, const unsigned char *p,
                                const unsigned char *end);

} // namespace kavrel

#endif
