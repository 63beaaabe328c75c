// Allocation failure on demand. The program's malloc, calloc, realloc and
// free stand in for the C library's throughout the process (the library
// under test and the C library's own internal allocations included) and
// forward to it, except that an armed counter makes a chosen allocation, or
// every one from it on, fail with ENOMEM.
//
// The functions are defined here, not declared: include this header in
// exactly one source file of a test program. Under a sanitizer that brings
// its own allocator nothing is replaced and kt::failmalloc::available is
// false; tests then skip.
#ifndef KAVREL_FAILMALLOC_H
#define KAVREL_FAILMALLOC_H

#include <errno.h>
#include <stddef.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KT_OWN_MALLOC 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) ||                \
    __has_feature(memory_sanitizer)
#define KT_OWN_MALLOC 0
#endif
#endif
#ifndef KT_OWN_MALLOC
#define KT_OWN_MALLOC 1
#endif

namespace kt::failmalloc {

constexpr bool available = KT_OWN_MALLOC != 0;

struct State {
    // Allocation calls counted since the last arm(); counting is on while
    // fail_at is not 0.
    unsigned long calls;
    // The call, counted from 1, that fails; 0: the counter is off.
    unsigned long fail_at;
    // Whether every call after fail_at fails as well.
    bool sticky;
};
// Plain process-wide data: a signal handler or a forked child sees it as is.
inline State state = {0, 0, false};

// The n-th allocation from now fails (n counted from 1); with sticky, every
// later one too.
inline void arm(unsigned long n, bool sticky = false)
{
    state.calls = 0;
    state.sticky = sticky;
    state.fail_at = n;
}
// Every allocation fails until off().
inline void fail_all() { arm(1, true); }
// Only counts: the allocations since then show in calls().
inline void count_only() { arm(~0ul); }
inline void off() { state.fail_at = 0; }
inline unsigned long calls() { return state.calls; }
// Whether the armed n-th allocation has been reached.
inline bool reached() { return state.calls >= state.fail_at; }

// Decides one allocation call: true when it must fail.
inline bool fails_now()
{
    if (state.fail_at == 0)
        return false;
    unsigned long n = ++state.calls;
    return n == state.fail_at || (state.sticky && n > state.fail_at);
}

} // namespace kt::failmalloc

#if KT_OWN_MALLOC
extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void __libc_free(void *);

void *malloc(size_t n)
{
    if (kt::failmalloc::fails_now()) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_malloc(n);
}

void *calloc(size_t n, size_t size)
{
    if (kt::failmalloc::fails_now()) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_calloc(n, size);
}

void *realloc(void *p, size_t n)
{
    if (kt::failmalloc::fails_now()) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_realloc(p, n);
}

void free(void *p)
{
    __libc_free(p);
}
}
#endif

#endif
