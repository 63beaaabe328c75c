// Dates past the end of 32-bit time: a program whose wall clock the shim has
// moved there stamps its lines with the real date and still draws names for
// its temporary files. Only the started program's clock moves.
#include <regex>
#include <string>

#include "testutil.h"

namespace {

const std::string kProbe = std::string(KAVREL_HELPERS_DIR) + "/clock_probe.d/clock_probe";

TEST(LateClock, StampsAndNamesPastTheEndOf32BitTime)
{
    kt::ScratchDir dir;
    struct Case {
        const char *name;
        long long at;     // seconds since the epoch
        const char *date; // the stamp's first characters in UTC
    } cases[] = {
        {"the last second of 32-bit time", 2147483647LL, "2038-01-19 03:1"},
        {"past 19 January 2038", 2147483648LL + 3600, "2038-01-19 04:1"},
        {"past the end of unsigned 32-bit time", 4294967296LL + 86400, "2106-02-08 06:2"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kt::Run r = kt::run({kProbe, dir.path()},
                            {"LD_PRELOAD=" KAVREL_CLOCKSHIM, "KAVREL_CLOCK_AT=" + std::to_string(c.at), "TZ=UTC"});
        ASSERT_EQ(kt::code(r.status), 0) << r.err;
        const std::string stamp = std::string("\\b") + c.date + "[0-9]:[0-9]{2}";
        EXPECT_TRUE(std::regex_search(r.out, std::regex("stamp " + stamp + "\n"))) << r.out;
        EXPECT_TRUE(std::regex_search(r.err, std::regex("^" + stamp + " stdio line\n"))) << r.err;
        EXPECT_TRUE(std::regex_search(r.err, std::regex("\n" + stamp + " safe line\n"))) << r.err;
        EXPECT_TRUE(std::regex_search(r.out, std::regex("tmp " + dir.path() + "/late[a-zA-Z0-9]{5}\n"))) << r.out;
        EXPECT_TRUE(kt::names_in(dir.path()).empty());
    }
}

} // namespace
