// Token lookup in separator lists, over a given text and over an
// environment variable.
#include <stdlib.h>
#include <string.h>

#include <string>

#include "testutil.h"

namespace {

constexpr long kNull = -1;      // the result is a null pointer
constexpr long kUnwritten = -2; // *end was left alone

struct Lookup {
    const char *list;
    const char *seps;
    const char *name;
    long result; // offset into list, or kNull
    long end;    // offset into list, or kUnwritten
};

// seps of nullptr means the default ":".
const Lookup kLookups[] = {
    // The first token that begins with the name wins; a token equal to the
    // name gives a result equal to its end.
    {"a:bc:bcd", ":", "bc", 4, 4},
    {"a:bcd:bc", ":", "bc", 4, 5},
    {"globals", ":", "global", 6, 7},
    {"xglobal", ":", "global", kNull, kUnwritten},
    {"xglobal:globalx", ":", "global", 14, 15},
    // Separators before, between and after make no tokens.
    {"::global::daemon::", ":", "daemon", 16, 16},
    {"::global::daemon::", ":", "global", 8, 8},
    {":::", ":", "a", kNull, kUnwritten},
    {"", ":", "a", kNull, kUnwritten},
    // A name longer than the token, or than the list, does not match.
    {"ab:c", ":", "abc", kNull, kUnwritten},
    {"ab", ":", "abc", kNull, kUnwritten},
    // Nothing to look for: the list itself, end at its terminating zero.
    {"a:b", ":", "", 0, 3},
    {"a:b", ":", nullptr, 0, 3},
    {"", ":", "", 0, 0},
    {nullptr, ":", "a", kNull, kUnwritten},
    {nullptr, ":", nullptr, kNull, kUnwritten},
    // Other separators make ':' an ordinary character.
    {"x:y;z w", "; ", "x:y", 3, 3},
    {"x:y;z w", "; ", "z", 5, 5},
    {"x:y;z w", "; ", "y", kNull, kUnwritten},
    {"x:y;z w", nullptr, "y", 3, 7},
    {"a;b", nullptr, "b", kNull, kUnwritten},
    {"a:b", nullptr, "b", 3, 3},
    // An empty set makes the whole list one token.
    {"a:b c", "", "a", 1, 5},
    {"a:b c", "", "b", kNull, kUnwritten},
    // A name holding a separator matches across the token boundary; the
    // token's end is searched behind the matched characters.
    {"a:b", ":", "a:b", 3, 3},
    {"a:bc:d", ":", "a:b", 3, 4},
};

std::string describe(const Lookup &l)
{
    auto q = [](const char *s) { return s ? "\"" + std::string(s) + "\"" : std::string("null"); };
    return "list " + q(l.list) + " seps " + q(l.seps) + " name " + q(l.name);
}

class Xenv : public kt::Clean {};

TEST_F(Xenv, LookupTable)
{
    for (const Lookup &l : kLookups) {
        SCOPED_TRACE(describe(l));
        char sentinel = 0;
        char *end = &sentinel;
        errno = EDOM;
        char *r = _getxenv(l.list, l.seps, l.name, &end);
        EXPECT_EQ(errno, EDOM) << "errno changed";
        long got = r == nullptr ? kNull : r - l.list;
        long got_end = end == &sentinel ? kUnwritten : end - l.list;
        EXPECT_EQ(got, l.result);
        EXPECT_EQ(got_end, l.end);
        // Without an end pointer the answer is the same.
        EXPECT_EQ(_getxenv(l.list, l.seps, l.name, nullptr), r);
    }
}

// Setting variables changes the process's environment: the tests do it in a
// child.

TEST_F(Xenv, ReadsTheNamedVariable)
{
    EXPECT_EQ(kt::code(kt::forked([] {
        char sentinel = 0;
        char *end = &sentinel;
        errno = EDOM;
        CHECK_EQ(getxenv(nullptr, ":", "global", &end), nullptr);
        CHECK_EQ(end, &sentinel);

        unsetenv("KAVREL_XENV_T");
        CHECK_EQ(getxenv("KAVREL_XENV_T", ":", "global", &end), nullptr);
        CHECK_EQ(getxenv("KAVREL_XENV_T", ":", "", &end), nullptr);
        CHECK_EQ(end, &sentinel);

        setenv("KAVREL_XENV_T", "daemon::globals", 1);
        const char *value = getenv("KAVREL_XENV_T");
        char *r = getxenv("KAVREL_XENV_T", nullptr, "global", &end);
        CHECK_EQ(r, value + 14);
        CHECK_EQ(end, value + 15);
        CHECK_EQ(getxenv("KAVREL_XENV_T", ";", "globals", nullptr), nullptr);
        CHECK_EQ(getxenv("KAVREL_XENV_T", ":", nullptr, &end), value);
        CHECK_EQ(end, value + strlen(value));
        CHECK_EQ(errno, EDOM) << "errno changed";
        return 0;
    })), 0);
}

} // namespace
