// Shared pieces of the tests: a fork helper, a scratch folder, a fixture
// that catches leaked descriptors and signal masks, and small file helpers.
#ifndef KAVREL_TESTUTIL_H
#define KAVREL_TESTUTIL_H

#include <errno.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kavrel.h"

namespace kt {

// Runs body in a forked child and returns the child's wait status. The
// child ends with _exit(body()), so neither stdio buffers nor atexit
// handlers of the child run unless the body calls exit itself.
int forked(const std::function<int()> &body);

// Exit status of a wait status, or -1000 - signal when the child was killed.
int code(int status);

// A fresh folder under the build tree's scratch area, removed with all it
// holds when the object goes away.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// The numbers of the descriptors open in this process.
std::set<int> open_fds();
// The current signal mask.
sigset_t current_mask();
bool same_mask(const sigset_t &a, const sigset_t &b);

// Fixture: zeroes errno, and checks at the end that the test left the set of
// open descriptors and the signal mask as it found them.
class Clean : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

private:
    std::set<int> fds_;
    sigset_t mask_;
};

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &content, mode_t mode = 0644);
bool exists(const std::string &path);
// Everything a descriptor delivers up to end of file.
std::string read_all(int fd);

// Runs argv (argv[0] searched on PATH) with the given extra environment
// ("NAME=value"; "NAME" alone removes it), collecting stdout and stderr;
// returns the wait status.
struct Run {
    int status = -1;
    std::string out, err;
};
Run run(const std::vector<std::string> &argv, const std::vector<std::string> &env = {});

} // namespace kt

// -1 (or another failure value) with the given errno.
#define EXPECT_FAILS(expr, err)                                                \
    do {                                                                       \
        errno = 0;                                                             \
        auto kt_rc_ = (expr);                                                  \
        int kt_errno_ = errno;                                                 \
        EXPECT_EQ(kt_rc_, -1) << #expr;                                        \
        EXPECT_EQ(kt_errno_, (err)) << #expr << ": " << strerror(kt_errno_);   \
    } while (0)

#endif
