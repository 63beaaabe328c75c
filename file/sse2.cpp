// The processor's answer on SSE2, kept for the process.
#include "file/sse2.h"

#include <cpuid.h>

namespace kavrel {

// The processor is asked once (cpuid is dear under a hypervisor); threads
// that race to ask first all store the same answer.
constinit int sse2_known = 0;

__attribute__((noinline, cold)) bool ask_sse2()
{
    unsigned a, b, c, d;
    const int known = __get_cpuid(1, &a, &b, &c, &d) != 0 && (d & bit_SSE2) != 0 ? 2 : 1;
    __atomic_store_n(&sse2_known, known, __ATOMIC_RELAXED);
    return known == 2;
}

} // namespace kavrel
