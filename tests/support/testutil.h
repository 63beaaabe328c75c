// Shared pieces of the tests: a fork helper, a scratch folder, a fixture
// that catches leaked descriptors and signal masks, children held by ptrace
// at a chosen system call, and small file helpers.
#ifndef KAVREL_TESTUTIL_H
#define KAVREL_TESTUTIL_H

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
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

bool ends_with(const std::string &s, const std::string &tail);

// Exit status with which a child tells its parent the test cannot run here;
// the reason goes first on the report pipe.
constexpr int kSkip = 77;

// Sends s, ended by a zero byte, as one record on a report pipe.
void report(int fd, const std::string &s);

using Packets = std::vector<std::string>;

// What a captured child left behind: its pid and status, what reached its
// descriptors 1 and 2, and the records it sent on its report pipe.
struct Outcome {
    pid_t pid = -1;
    int status = -1;
    std::string out, err;
    // With kPacketPipes, the same bytes one write to an entry; empty otherwise.
    Packets out_packets, err_packets;
    std::vector<std::string> notes;
};

enum CaptureFlags : unsigned {
    // Descriptors 1 and 2 are packet pipes (O_DIRECT): one read returns
    // exactly one write, so a line split over two writes shows as two
    // packets.
    kPacketPipes = 1u,
    // stdout is not flushed when body returns, as with _exit: what printf
    // left in its buffer is lost unless something else writes it.
    kNoFlush = 2u,
};

// Runs body in a forked child whose stdout is fully buffered (as on a
// file) and whose descriptors 1 and 2 are pipes; body gets the write end of
// the report pipe, and the child ends with _exit(body(...)), stdout flushed
// first unless kNoFlush. Collects everything until the child ends.
Outcome capture(const std::function<int(int)> &body, unsigned flags = 0);

// In a forked child only: gives the child a mount namespace of its own whose
// /dev holds the null device, the terminal device and, at "/dev/log", a
// datagram socket that the child reads. scratch is a folder for the old
// /dev to stay reachable from. Returns the socket, or -1 with the reason in
// why. Nothing outside the namespace changes.
int private_devlog(const std::string &scratch, std::string &why);

// Sends every datagram waiting on the log socket back as "log:" records.
void forward_log(int log, int rep);

// Runs body in a forked child and gives the child's exit status: 0 when none
// of the child's expectations failed. Nothing unwinds out of the child into
// the test runner, which would go on there with the other tests.
int in_child(const std::function<void()> &body);

// The descriptor on which a child_text child sends its text: far above the
// ones a case lays out or counts.
constexpr int kReportFd = 200;

// Runs body in a forked child (for changes of ids, environment or
// descriptors) and returns the text it produced; a child that does not end
// with 0 adds " [child status N]".
std::string child_text(const std::function<std::string()> &body);

// Starts body in a child that ends with _exit(body()); reap waits for a
// child through interruptions and gives its wait status.
pid_t start(const std::function<int()> &body);
int reap(pid_t pid);

// Starts body in a child that is held by ptrace at the entry of its first
// flock system call, its file already open: pidflock and openfta open and
// lock in one call, so no handshake between processes reaches that moment.
// Returns the child, or -1 when it cannot be traced here.
pid_t start_held_at_flock(const std::function<int()> &body);

// The same for any moment of a call: start_traced starts body in a child
// held by ptrace before body begins (-1 when it cannot be traced here), and
// hold_at lets it run to the entry of its next system call that `at`
// accepts (number and arguments) and holds it there; false when the child
// ended or could not be followed. A held child goes on at PTRACE_DETACH.
using SyscallTest = std::function<bool(long nr, const unsigned long long *args)>;
pid_t start_traced(const std::function<int()> &body);
bool hold_at(pid_t pid, const SyscallTest &at);

// Runs body(0) to body(n - 1) in n children that start together: none
// begins before all are forked. Each ends with _exit(body(i)), or 1 when it
// was not let go. Gives their wait statuses, in order, once all have ended.
std::vector<int> all_at_once(int n, const std::function<int(int)> &body);

// A pid that names no process (its child has been reaped).
pid_t dead_pid();

// A pid file's record for pid, byte for byte.
std::string pid_record(long pid);

// The names a folder holds, "." and ".." left out, sorted.
std::vector<std::string> names_in(const std::string &dir);

// A pipe whose ends close on destruction and across exec.
struct Pipe {
    int r = -1, w = -1;
    Pipe();
    ~Pipe();
    Pipe(const Pipe &) = delete;
    Pipe &operator=(const Pipe &) = delete;
    void close_r();
    void close_w();
    // All n bytes, or false.
    bool put(const void *p, size_t n);
    bool get(void *p, size_t n);
    // Blocks until every writer has closed its end.
    void wait_eof();
};

// Seconds on the monotonic clock.
double now();

// Polls cond every 10 ms for up to `seconds`; its last answer.
template <typename F> bool eventually(F cond, double seconds = 5)
{
    for (double end = now() + seconds; now() < end; usleep(10000))
        if (cond())
            return true;
    return cond();
}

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

// Built with AddressSanitizer: a traced program cannot run its leak check at
// exit, its shadow memory and allocator cannot live under a tight RLIMIT_AS,
// and every fork and exit costs many times more.
#if defined(__SANITIZE_ADDRESS__)
#define KT_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KT_ASAN 1
#endif
#endif
#ifndef KT_ASAN
#define KT_ASAN 0
#endif

// Checks inside a forked child: say what failed and end the child's body
// with 1.
#define CHECK(cond)                                                            \
    do {                                                                       \
        if (!(cond)) {                                                         \
            fprintf(stderr, "%s:%d: check failed: %s (errno %s)\n", __FILE__,  \
                    __LINE__, #cond, strerror(errno));                         \
            return 1;                                                          \
        }                                                                      \
    } while (0)

#endif
