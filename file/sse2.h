// Whether the processor has SSE2, asked once per process, and the
// attributes of the code that uses it. The build targets every i386, so the
// vector loops of the scanning calls are chosen at run time.
#ifndef KAVREL_FILE_SSE2_H
#define KAVREL_FILE_SSE2_H

#define SSE2_FN __attribute__((target("sse2")))
#define SSE2_INLINE __attribute__((target("sse2"), always_inline)) inline

namespace kavrel {

// 0: not asked yet, 1: no SSE2, 2: SSE2.
[[gnu::visibility("hidden")]] extern int sse2_known;

[[gnu::visibility("hidden")]] bool ask_sse2();

// Inline, as it is asked once per line.
inline bool have_sse2()
{
    const int known = __atomic_load_n(&sse2_known, __ATOMIC_RELAXED);
    return known == 0 ? ask_sse2() : known == 2;
}

} // namespace kavrel

#endif
