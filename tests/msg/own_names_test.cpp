// A program may define functions of its own under names the library exports
// (common names such as tstamp or sleepx). Its definitions serve its own
// calls; the library's calls keep reaching the library's functions.
#include <errno.h>
#include <string.h>
#include <time.h>

#include <regex>
#include <string>

#include "testutil.h"

namespace {

int own_sleeps = 0;

} // namespace

extern "C" char *tstamp(char *buf)
{
    strcpy(buf, "the program's own stamp");
    return buf;
}

extern "C" void sleepx(int)
{
    own_sleeps++;
}

namespace {

class OwnNames : public kt::Clean {};

TEST_F(OwnNames, StampedLinesCarryTheLibrarysTimeStamp)
{
    char buf[64];
    ASSERT_STREQ(tstamp(buf), "the program's own stamp");
    kt::Outcome o = kt::capture([](int) {
        _msgctl(MSG_FORMAT | MSG_TSTAMP);
        note("stdio");
        fflush(stdout);
        _note("signal-safe");
        return 0;
    });
    const std::string stamp = "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
    EXPECT_TRUE(std::regex_match(o.out, std::regex(stamp + "stdio\n" + stamp + "signal-safe\n")))
        << o.out;
}

// The pauses between fruitless attempts are the library's own 100 ms.
TEST_F(OwnNames, TimedReadsPauseWithTheLibrarysSleepx)
{
    kt::Pipe p;
    char c;
    struct timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    EXPECT_FAILS(bread(p.r, &c, 1, 1), ETIME);
    clock_gettime(CLOCK_MONOTONIC, &b);
    EXPECT_EQ(own_sleeps, 0);
    EXPECT_GE(b.tv_sec - a.tv_sec, 1);
}

} // namespace
