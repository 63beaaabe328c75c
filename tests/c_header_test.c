/* The public header compiles as strict C99 (no GNU extensions, only the
 * POSIX feature macro it asks for) and its declarations link. */
#include "kavrel.h"

#include <stdio.h>
#include <string.h>

static void handler(intptr_t arg) { (void)arg; }

int main(void)
{
    pproc rec;
    stdfds fds = {-1, -1, -1};
    ftaent *h = NULL;
    char buf[64];
    const char *dirs[] = {"/bin", NULL};
    const char *strv[] = {"x", NULL};
    (void)fds;
    (void)h;
    memset(&rec, 0, sizeof rec);
    /* The library's version data is the build's version, in each form. */
    snprintf(buf, sizeof buf, "%d.%d.%d.%d", nVersion[0], nVersion[1], nVersion[2], nVersion[3]);
    if (strcmp(buf, KAVREL_PROJECT_VERSION) != 0)
        return 1;
    /* The header's version is that of the library it is linked with. */
    if (KAVREL_VERSION_MAJOR != nVersion[0] || KAVREL_VERSION_MINOR != nVersion[1] ||
        KAVREL_VERSION_PATCH != nVersion[2] ||
        KAVREL_VERSION != nVersion[0] * 10000 + nVersion[1] * 100 + nVersion[2])
        return 1;
#if KAVREL_VERSION < 20033
#error "KAVREL_VERSION is not usable in #if"
#endif
    snprintf(buf, sizeof buf, "FileVersion: %d,%d,%d,%d", nVersion[0], nVersion[1], nVersion[2],
             nVersion[3]);
    if (strcmp(strFileVer, buf) != 0)
        return 1;
    snprintf(buf, sizeof buf, "$Revision: %d$", nVersion[2]);
    if (strcmp(strRevision, buf) != 0)
        return 1;
    if (_getxenv("a:global", NULL, "global", NULL) == NULL)
        return 1;
    if (_msgctl(-1) != 0x21e)
        return 1;
    (void)tstamp(buf);
    (void)dirs;
    (void)strv;
    (void)handler;
    /* Taken by address only, with the types a C caller sees: linked, not run. */
    {
        void (*m)(const char *, ...) = emsg;
        void (*sm)(const char *, ...) = _emsg;
        void (*fx)(int, const char *, ...) = _failx;
        int (*sp)(pproc *, int, ...) = pspawn;
        int (*st)(stdfds *, int, int, int) = pstack;
        int (*fv)(const char *, const char *const *) = findpv;
        int (*pl)(const char *, int, ...) = pidflock;
        ftaent *(*of)(const char *) = openfta;
        int (*tn)(const char *, const char *, char *, mode_t) = tmpnfd;
        char *(*fr)(char *, size_t, FILE *) = fscanrow;
        int (*fs)(FILE *, int, const char *const *) = fnstrv;
        int (*br)(int, void *, size_t, unsigned int) = bread;
        int (*ac)(cleanupfn, intptr_t) = _addcleanup;
        (void)m; (void)sm; (void)fx; (void)sp; (void)st; (void)fv; (void)pl;
        (void)of; (void)tn; (void)fr; (void)fs; (void)br; (void)ac;
        (void)dirs; (void)strv;
    }
    return MSG_EMSG == 0x10 && PS_KEEPLDK == 0x2000 && PIDF_TAKEOVER == 0x8 &&
                   FTA_COMMIT == 1 && TMPN_UNLINK == 1 && SIGX_ALL == 0x7fff
               ? 0
               : 1;
}
