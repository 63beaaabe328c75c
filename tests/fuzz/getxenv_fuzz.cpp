// _getxenv and getxenv against a model of the token rules.
//
// Input: one byte of flags (0x1 list null, 0x2 seps null, 0x4 name null,
// 0x8 no end pointer), then the list, the separators and the name, each
// ended by a zero byte (a missing field is empty).
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "fuzz_util.h"
#include "kavrel.h"

namespace {

struct Found {
    bool hit;
    size_t at;  // offset of the result in the list
    size_t end; // offset of what *end receives
};

// Tokens are the runs of non-separators; the first one that begins with the
// name wins. The name is compared against the list from the token's start
// on, separators included, and the token's end is looked for behind the
// compared characters.
Found model(const std::string &list, const std::string &seps, const std::string *name)
{
    auto is_sep = [&](char c) { return seps.find(c) != std::string::npos; };
    if (name == nullptr || name->empty())
        return {true, 0, list.size()};
    const size_t n = name->size();
    size_t i = 0;
    while (i < list.size()) {
        if (is_sep(list[i])) {
            i++;
            continue;
        }
        const size_t start = i;
        while (i < list.size() && !is_sep(list[i]))
            i++;
        if (list.compare(start, n, *name) == 0) {
            size_t e = start + n;
            while (e < list.size() && !is_sep(list[e]))
                e++;
            return {true, start + n, e};
        }
    }
    return {false, 0, 0};
}

char sentinel;

// One call of `fn` on `list` (null when `list_null`), compared with the model.
template <typename Call>
void check(Call fn, const char *list, bool list_null, const std::string &seps_s, bool seps_null,
           const std::string *name_s, bool with_end, const char *what)
{
    const std::string list_copy = list != nullptr ? list : "";
    char *end = &sentinel;
    errno = 4711;
    char *got = fn(with_end ? &end : nullptr);
    KF_REQUIRE(errno == 4711, "%s changed errno to %d", what, errno);
    if (list != nullptr)
        KF_REQUIRE(list_copy == list, "%s changed its list", what);
    if (list_null) {
        KF_REQUIRE(got == nullptr, "%s gave a result for a null list", what);
        KF_REQUIRE(end == &sentinel, "%s wrote *end for a null list", what);
        return;
    }
    const Found want = model(list_copy, seps_null ? std::string(":") : seps_s, name_s);
    // Built only for the message of a failed check.
    auto where = [&] {
        return "list " + kf::show(list_copy) + " seps " +
               (seps_null ? std::string("null") : kf::show(seps_s)) + " name " +
               (name_s == nullptr ? std::string("null") : kf::show(*name_s));
    };
    if (!want.hit) {
        KF_REQUIRE(got == nullptr, "%s: %s: found at %td, model finds nothing", what,
                   where().c_str(), got - list);
        KF_REQUIRE(end == &sentinel, "%s: %s: *end written without a match", what, where().c_str());
        return;
    }
    KF_REQUIRE(got == list + want.at, "%s: %s: result %td, model %zu", what, where().c_str(),
               got == nullptr ? -1 : got - list, want.at);
    if (with_end)
        KF_REQUIRE(end == list + want.end, "%s: %s: end %td, model %zu", what, where().c_str(),
                   end == &sentinel ? -1 : end - list, want.end);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kf::Input in(data, size);
    const uint8_t flags = in.byte();
    const bool list_null = flags & 0x1, seps_null = flags & 0x2, name_null = flags & 0x4;
    const bool with_end = !(flags & 0x8);
    const std::string list_s = in.field(), seps_s = in.field(), name_s = in.field();
    kf::CStr list(list_s), seps(seps_s), name(name_s);
    const char *lp = list_null ? nullptr : list.get();
    const char *sp = seps_null ? nullptr : seps.get();
    const char *np = name_null ? nullptr : name.get();
    const std::string *model_name = name_null ? nullptr : &name_s;

    check([&](char **end) { return _getxenv(lp, sp, np, end); }, lp, list_null, seps_s, seps_null,
          model_name, with_end, "_getxenv");

    // The same through the environment; an unset variable is a null list.
    // putenv with a block of our own, since setenv keeps every value it
    // was ever given and a long run would fill the address space.
    static const char kVar[] = "KAVREL_FUZZ_LIST";
    static char *entry = nullptr;
    char *old = entry;
    entry = nullptr;
    if (list_null) {
        unsetenv(kVar);
    } else {
        const std::string e = std::string(kVar) + "=" + list_s;
        entry = static_cast<char *>(malloc(e.size() + 1));
        KF_REQUIRE(entry != nullptr, "no memory");
        memcpy(entry, e.c_str(), e.size() + 1);
        putenv(entry);
    }
    free(old);
    const char *value = getenv(kVar);
    check([&](char **end) { return getxenv(kVar, sp, np, end); }, value, list_null, seps_s,
          seps_null, model_name, with_end, "getxenv");
    char *end = &sentinel;
    KF_REQUIRE(getxenv(nullptr, sp, np, &end) == nullptr && end == &sentinel,
               "getxenv(NULL, ...) gave a result");
    return 0;
}
