// The public header compiles as every C++ standard from C++98 on, pedantic,
// and what it declares keeps C linkage: the names link unmangled against the
// library, with the types a C++ caller sees.
#include "kavrel.h"

#include <string.h>

namespace {
void handler(intptr_t) {}
int child(void *) { return 0; }
}

int main()
{
    int (*sp)(pproc *, int, ...) = pspawn;
    int (*ps)(int, int, int) = pshift;
    int (*st)(stdfds *, int, int, int) = pstack;
    int (*pl)(const char *, int, ...) = pidflock;
    pid_t (*pf)(const char *) = pidfstat;
    ftaent *(*of)(const char *) = openfta;
    int (*cf)(ftaent *, int) = closefta;
    int (*tn)(const char *, const char *, char *, mode_t) = tmpnfd;
    char *(*fr)(char *, size_t, FILE *) = fscanrow;
    int (*fs)(FILE *, int, const char *const *) = fnstrv;
    int (*bw)(int, const void *, size_t, unsigned int) = bwrite;
    int (*bl)(sigset_t *) = sigxblock;
    void (*fx)(int, const char *, ...) = _failx;
    void (*vm)(const char *, va_list) = vnote;
    pspawnfn fn = child;
    (void)sp; (void)ps; (void)st; (void)pl; (void)pf; (void)of; (void)cf;
    (void)tn; (void)fr; (void)fs; (void)bw; (void)bl; (void)fx; (void)vm;
    (void)fn;

    if (_addcleanup(handler, 7) < 0 || _docleanup() != 0)
        return 1;
    if (KAVREL_VERSION_MAJOR != nVersion[0] || KAVREL_VERSION_MINOR != nVersion[1] ||
        KAVREL_VERSION_PATCH != nVersion[2] ||
        KAVREL_VERSION != nVersion[0] * 10000 + nVersion[1] * 100 + nVersion[2])
        return 1;
    char *end = NULL;
    const char *at = _getxenv("a:queue=lp0", NULL, "queue=", &end);
    if (at == NULL || strcmp(at, "lp0") != 0)
        return 1;
    return PS_ARGV == 0x200 && PIDF_CREATE == 0x2 && MSG_SYSLOG == 0x400 ? 0 : 1;
}
