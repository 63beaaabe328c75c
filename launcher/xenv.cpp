// Token lookup in ":"-separated lists such as KAVREL_SVC.
#include <stdlib.h>
#include <string.h>

#include "kavrel.h"

namespace {

bool is_sep(const char *seps, char c)
{
    // strchr would find the terminating zero of seps for c == 0.
    return c != '\0' && strchr(seps, c) != nullptr;
}

} // namespace

extern "C" {

char *_getxenv(const char *list, const char *seps, const char *name, char **end)
{
    if (list == nullptr)
        return nullptr;
    if (seps == nullptr)
        seps = ":";
    if (name == nullptr || *name == '\0') {
        if (end != nullptr)
            *end = const_cast<char *>(list + strlen(list));
        return const_cast<char *>(list);
    }
    size_t n = strlen(name);
    const char *p = list;
    for (;;) {
        while (is_sep(seps, *p))
            p++;
        if (*p == '\0')
            return nullptr;
        // The comparison does not stop at separators, so a name holding one
        // can match across a token boundary; the token's end is then looked
        // for behind the matched characters.
        bool match = strncmp(p, name, n) == 0;
        const char *q = match ? p + n : p;
        while (*q != '\0' && !is_sep(seps, *q))
            q++;
        if (match) {
            if (end != nullptr)
                *end = const_cast<char *>(q);
            return const_cast<char *>(p + n);
        }
        p = q;
    }
}

char *getxenv(const char *var, const char *seps, const char *name, char **end)
{
    if (var == nullptr)
        return nullptr;
    return _getxenv(getenv(var), seps, name, end);
}

} // extern "C"
