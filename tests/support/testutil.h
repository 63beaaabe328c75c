// Shared pieces of the tests: running a body in a child, the checks made in
// the test process and in a child, a scratch folder, a fixture that catches
// leaked descriptors and signal masks, children held by ptrace at a chosen
// system call, and small file helpers.
//
// A body runs in a child through kt::forked, which waits for it and gives
// its wait status; kt::start and kt::reap are the same in two halves, for a
// child that runs alongside the test. The others are forked plus one thing:
// capture collects what the child writes, child_text gives back the text
// the body returns, all_at_once starts several that go together, and
// start_held_at_flock holds one at a system call.
//
// Checks: in the test process GoogleTest's own (EXPECT_EQ, ASSERT_TRUE, ...)
// and EXPECT_FAILS for a call that must fail with a given errno; in a
// child's body, which returns its exit status, CHECK, CHECK_EQ and
// CHECK_FAILS, which say what failed and end the body with 1.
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
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "kavrel.h"

namespace kt {

// Runs body in a forked child and returns the child's wait status. The
// child ends with _exit(body()), so neither stdio buffers nor atexit
// handlers of the child run unless the body calls exit itself. With a
// limit (seconds), a child still running then is killed and -1 comes back,
// so that a call that blocks fails the test instead of hanging it.
int forked(const std::function<int()> &body, double limit = 0);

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

// A fresh pseudo-terminal, both ends opened with O_NOCTTY. Nothing closes
// them but the caller (or the end of the child that opened them).
struct Pty {
    int master = -1, slave = -1;
    // Opens both ends; false when there are no pseudo-terminals here.
    bool open();
    // open, and the slave becomes the controlling terminal of the calling
    // process, which must lead a session that has none.
    bool open_as_ctty();
};

// The descriptor on which a child_text child sends its text: far above the
// ones a case lays out or counts.
constexpr int kReportFd = 200;

// Runs body in a forked child (for changes of ids, environment or
// descriptors) and returns the text it produced; a child that does not end
// with 0 adds " [child status N]".
std::string child_text(const std::function<std::string()> &body);

// Starts body in a child that ends with _exit(body()); reap waits for a
// child through interruptions and gives its wait status. With a limit
// (seconds), a child still running then is killed and -1 comes back, as
// forked gives it.
pid_t start(const std::function<int()> &body);
int reap(pid_t pid);
int reap(pid_t pid, double limit);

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

// A kernel setting /proc/sys/fs/<name> raised to at least `least` for the
// object's life (as root; for the fs.protected_* settings raising only
// refuses more). The test processes of one build tree may hold the same
// setting at once: they share a lock file in its scratch area, and the
// value the machine had goes back only when the last holder lets go (or,
// after a holder was killed, when the next one does). ok() is false when
// the setting cannot be read or raised here.
class RaisedSetting {
public:
    RaisedSetting(const char *name, int least);
    ~RaisedSetting();
    RaisedSetting(const RaisedSetting &) = delete;
    RaisedSetting &operator=(const RaisedSetting &) = delete;
    bool ok() const { return ok_; }
    // What the setting is now, -1 when it cannot be read.
    int value() const;

private:
    std::string path_, saved_;
    int lock_ = -1;
    bool ok_ = false;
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

namespace kt {

// What a check found: true when it held, and otherwise the reason.
struct Verdict {
    bool held = true;
    std::string why;
    explicit operator bool() const { return held; }
};

// The failure value of a call: null for a pointer, -1 for a number.
template <typename T> bool is_failure(const T &v)
{
    if constexpr (std::is_pointer_v<T> || std::is_null_pointer_v<T>)
        return v == nullptr;
    else
        return v == static_cast<T>(-1);
}

// Calls call with errno zeroed: it must give its failure value with errno
// err.
template <typename F> Verdict fails(F call, int err, const char *text)
{
    errno = 0;
    auto rc = call();
    int e = errno;
    if (is_failure(rc) && e == err)
        return {};
    return {false, std::string(text) + " gave " + ::testing::PrintToString(rc) + " (" +
                       strerror(e) + "), wanted failure with " + strerror(err)};
}

template <typename A, typename B>
Verdict equal(const A &a, const B &b, const char *ta, const char *tb)
{
    if (a == b)
        return {};
    return {false, std::string(ta) + " == " + tb + ": " + ::testing::PrintToString(a) +
                       " against " + ::testing::PrintToString(b)};
}

// Where a failed CHECK says so: standard error, unless a child that has
// put its standard error elsewhere points it at another descriptor.
inline int check_fd = 2;

// A failed CHECK's line; more can be streamed in.
class Failed {
public:
    Failed(const char *file, int line, std::string why)
        : text_(std::string(file) + ":" + std::to_string(line) + ": check failed: " + why) {}
    template <typename T> Failed &operator<<(const T &v)
    {
        if constexpr (std::is_convertible_v<const T &, std::string>)
            text_ += std::string(v);
        else
            text_ += ::testing::PrintToString(v);
        return *this;
    }
    const std::string &text() const { return text_; }

private:
    std::string text_;
};

// Writes the line and gives the body's exit status, 1. An assignment, so
// that it takes the line after everything has been streamed into it.
struct FailStatus {
    int operator=(const Failed &f) const
    {
        std::string line = f.text() + "\n";
        ssize_t unused = write(check_fd, line.data(), line.size());
        (void)unused;
        return 1;
    }
};

} // namespace kt

// In the test process: a call that must fail (-1, or null for a pointer)
// with errno err.
#define EXPECT_FAILS(expr, err)                                                \
    do {                                                                       \
        ::kt::Verdict kt_v_ = ::kt::fails([&] { return (expr); }, (err), #expr); \
        EXPECT_TRUE(kt_v_.held) << kt_v_.why;                                  \
    } while (0)

// In a child's body: say what failed and end the body with 1. More can be
// streamed in: CHECK(x) << "while ...".
#define KT_NO_DANGLING_ELSE_ switch (0) case 0: default:
#define CHECK(cond)                                                            \
    KT_NO_DANGLING_ELSE_ if (cond) {                                           \
    } else                                                                     \
        return ::kt::FailStatus() = ::kt::Failed(__FILE__, __LINE__,                                \
                            std::string(#cond) + " (errno " + strerror(errno) + ")")
#define CHECK_EQ(a, b)                                                         \
    KT_NO_DANGLING_ELSE_ if (::kt::Verdict kt_v_ = ::kt::equal((a), (b), #a, #b)) { \
    } else                                                                     \
        return ::kt::FailStatus() = ::kt::Failed(__FILE__, __LINE__, kt_v_.why)
#define CHECK_FAILS(expr, err)                                                 \
    KT_NO_DANGLING_ELSE_ if (::kt::Verdict kt_v_ =                             \
                                 ::kt::fails([&] { return (expr); }, (err), #expr)) { \
    } else                                                                     \
        return ::kt::FailStatus() = ::kt::Failed(__FILE__, __LINE__, kt_v_.why)

#endif
