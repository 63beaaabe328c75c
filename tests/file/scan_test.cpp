// Line reading and string scanning over memory streams: every result with
// the stream position behind it, errno at the end of the stream, bytes
// above 0x7f, and the stream's lock.
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testutil.h"

namespace {

// A read-only stream over a copy of text, zero bytes included.
class MemStream {
public:
    explicit MemStream(const std::string &text) : text_(text + '\0')
    {
        f_ = fmemopen(text_.data(), text.size(), "r");
    }
    ~MemStream() { fclose(f_); }
    FILE *get() const { return f_; }
    // How far the stream has been read (what a reader gets next starts here).
    long pos() const { return ftell(f_); }

private:
    std::string text_;
    FILE *f_;
};

class Scan : public kt::Clean {};

struct RowCase {
    const char *name;
    std::string input;
    size_t len;
    // Each call's line (nullopt for null) and the stream position after it.
    std::vector<std::pair<std::optional<std::string>, long>> calls;
};

const std::vector<RowCase> kRowCases = {
    {"four endings",
     "ab\r\ncd\n\ref\r\rg",
     64,
     {{"ab\n", 4}, {"cd\n", 8}, {"ef\n", 11}, {"\n", 12}, {"g", 13}, {std::nullopt, 13}}},
    {"pieces, last one LF", "abcd\n", 3, {{"ab", 2}, {"cd", 4}, {"\n", 5}, {std::nullopt, 5}}},
    {"piece fills the buffer", "abc\n", 4, {{"abc", 3}, {"\n", 4}, {std::nullopt, 4}}},
    {"len 2", "ab\r\n", 2, {{"a", 1}, {"b", 2}, {"\n", 4}, {std::nullopt, 4}}},
    {"long line, CR LF", "abcd\r\nx", 3, {{"ab", 2}, {"cd", 4}, {"\n", 6}, {"x", 7}, {std::nullopt, 7}}},
    {"LF CR then LF", "\n\r\n", 64, {{"\n", 2}, {"\n", 3}, {std::nullopt, 3}}},
    {"CR LF CR LF", "\r\n\r\n", 64, {{"\n", 2}, {"\n", 4}, {std::nullopt, 4}}},
    {"LF LF", "\n\n", 64, {{"\n", 1}, {"\n", 2}, {std::nullopt, 2}}},
    {"CR CR", "\r\rz", 64, {{"\n", 1}, {"\n", 2}, {"z", 3}}},
    {"ending at the end", "x\r", 64, {{"x\n", 2}, {std::nullopt, 2}}},
    {"zero bytes", std::string("a\0b\n\0", 5), 64, {{std::string("a\0b\n", 4), 4}, {std::string("\0", 1), 5}}},
    {"high bytes", "\xff\xe9\x80\n\x81", 64, {{"\xff\xe9\x80\n", 4}, {"\x81", 5}}},
    {"len 1 reads nothing", "abc", 1, {{"", 0}, {"", 0}}},
    {"empty stream", "", 64, {{std::nullopt, 0}}},
};

TEST_F(Scan, FscanrowTable)
{
    for (const RowCase &c : kRowCases) {
        SCOPED_TRACE(c.name);
        MemStream s(c.input);
        std::vector<char> buf(c.len + 8, '#');
        for (size_t i = 0; i < c.calls.size(); i++) {
            SCOPED_TRACE("call " + std::to_string(i));
            const auto &[line, pos] = c.calls[i];
            errno = 4242;
            char *r = fscanrow(buf.data(), c.len, s.get());
            EXPECT_EQ(errno, 4242);
            if (!line) {
                EXPECT_EQ(r, nullptr);
            } else {
                ASSERT_EQ(r, buf.data());
                EXPECT_EQ(std::string(buf.data(), line->size() + 1), *line + '\0');
            }
            EXPECT_EQ(s.pos(), pos);
            EXPECT_EQ(buf[c.len], '#') << "wrote past len";
        }
    }
}

TEST_F(Scan, FscanrowInvalid)
{
    MemStream s("abc\n");
    char buf[8];
    struct {
        char *buf;
        size_t len;
        FILE *f;
    } bad[] = {{nullptr, sizeof buf, s.get()}, {buf, 0, s.get()}, {buf, sizeof buf, nullptr}};
    for (const auto &b : bad) {
        errno = 0;
        EXPECT_EQ(fscanrow(b.buf, b.len, b.f), nullptr);
        EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_EQ(s.pos(), 0);
}

struct StrvCase {
    const char *name;
    std::vector<const char *> strv; // without the closing null
    std::string input;
    int count;
    int result;
    long pos;
};

const std::vector<StrvCase> kStrvCases = {
    {"no strings, no limit", {}, "hello", -1, -1, 5},
    {"no strings, limit", {}, "0123456789abcde", 10, -1, 10},
    {"empty string first", {"a", "b", "", "c"}, "abc", -1, 2, 0},
    {"empty string, count 0", {"a", "b", "", "c"}, "abc", 0, 2, 0},
    {"count 0", {"a"}, "abc", 0, -1, 0},
    {"limit before the end", {"llo"}, "hello", 3, -1, 3},
    {"limit one short", {"llo"}, "hello", 4, -1, 4},
    {"found on the last allowed", {"llo"}, "hello", 5, 0, 5},
    {"stops behind the string", {"ll"}, "hello", -1, 0, 4},
    {"longer first", {"abc", "bc"}, "abc", -1, 0, 3},
    {"shorter first", {"bc", "abc"}, "abc", -1, 0, 3},
    {"one byte", {"x"}, "abxd", -1, 0, 3},
    {"restart at the breaking byte", {"ab"}, "aab", -1, 0, 3},
    {"aab over aaab is missed", {"aab"}, "aaab", -1, -1, 4},
    {"aab over xaab", {"aab"}, "xaab", -1, 0, 4},
    {"ababc over abababc is missed", {"ababc"}, "abababc", -1, -1, 7},
    {"ababc over ababc", {"ababc"}, "ababc", -1, 0, 5},
    {"partial at the end", {"abc"}, "ab", -1, -1, 2},
    {"second string", {"zz", "cd"}, "abcdzz", -1, 1, 4},
    {"zero byte does not match", {"a"}, std::string("\0a", 2), -1, 0, 2},
    {"high bytes", {"\xe9\xff"}, "a\xe9\xffz", -1, 0, 3},
    {"high byte alone", {"\x80"}, "\x7f\x80", -1, 0, 2},
};

TEST_F(Scan, FnstrvTable)
{
    for (const StrvCase &c : kStrvCases) {
        SCOPED_TRACE(c.name);
        MemStream s(c.input);
        std::vector<const char *> strv = c.strv;
        strv.push_back(nullptr);
        errno = 4242;
        EXPECT_EQ(fnstrv(s.get(), c.count, strv.data()), c.result);
        EXPECT_EQ(errno, 4242);
        EXPECT_EQ(s.pos(), c.pos);
    }
}

// Long runs, where the calls look at many bytes of the stream's buffer at
// once: a string or line end at every offset around the blocks the calls
// take together, and at a refill of a 4 KiB buffer, gives what one byte
// at a time gives. Near misses ("KAVREX", "K" alone, "t~" at the end of a
// buffer) come before it.
TEST_F(Scan, LongRuns)
{
    const std::vector<const char *> one = {"KAVREL", nullptr};
    const std::vector<const char *> many = {"KAVREL", "t~1", "a~2", "o~3", "x", nullptr};
    std::vector<size_t> offsets;
    for (size_t o = 0; o < 100; o++)
        offsets.push_back(o);
    for (size_t o = 4000; o < 4100; o++)
        offsets.push_back(o);
    for (size_t o : offsets) {
        SCOPED_TRACE("offset " + std::to_string(o));
        std::string filler;
        for (size_t i = 0; i < o; i++)
            filler += "KAVREX t~ aK"[i % 12];
        {
            MemStream s(filler + "KAVREL and more text behind it, past a block");
            EXPECT_EQ(fnstrv(s.get(), -1, one.data()), 0);
            EXPECT_EQ(s.pos(), static_cast<long>(o + 6));
        }
        {
            // "x" is one byte long: found wherever it stands.
            MemStream s(filler + "t~1" + std::string(64, 'x'));
            EXPECT_EQ(fnstrv(s.get(), -1, many.data()), 1);
            EXPECT_EQ(s.pos(), static_cast<long>(o + 3));
            MemStream u(filler + "yx" + std::string(64, 'y'));
            EXPECT_EQ(fnstrv(u.get(), -1, many.data()), 4);
            EXPECT_EQ(u.pos(), static_cast<long>(o + 2));
            MemStream v(std::string(o, 'y') + "x");
            EXPECT_EQ(fnstrv(v.get(), -1, many.data()), 4);
            EXPECT_EQ(v.pos(), static_cast<long>(o + 1));
            MemStream c(filler + "t~1");
            EXPECT_EQ(fnstrv(c.get(), static_cast<int>(o + 2), many.data()), -1);
            EXPECT_EQ(c.pos(), static_cast<long>(o + 2));
        }
        // A line of bytes that differ from their neighbours, so that a piece
        // copied from or to the wrong place shows.
        std::string line;
        for (size_t i = 0; i < o; i++)
            line += static_cast<char>('!' + i % 89);
        // Text behind the ending, so that a short line is found within a
        // long run too.
        const std::string next(40, 'b');
        for (const char *end : {"\n", "\r", "\r\n", "\n\r"}) {
            MemStream s(line + end + next);
            std::vector<char> buf(8192, '#');
            ASSERT_EQ(fscanrow(buf.data(), buf.size(), s.get()), buf.data());
            EXPECT_EQ(std::string(buf.data()), line + "\n");
            EXPECT_EQ(buf[o + 2], '#') << "wrote behind the row";
            EXPECT_EQ(s.pos(), static_cast<long>(o + strlen(end)));
        }
        // In pieces that fill a buffer of 40, ending neither a run nor a
        // block.
        MemStream s(line + "\n" + next);
        std::string got;
        char buf[40];
        while (got.size() < o + 1 && fscanrow(buf, sizeof buf, s.get()) == buf)
            got += buf;
        EXPECT_EQ(got, line + "\n");
        EXPECT_EQ(s.pos(), static_cast<long>(o + 1));
    }
}

// Behind a run with nothing that could start a match, the match is found
// wherever it lies among the blocks the call looks at together, the second
// half of a 64-byte block included (a filter of one byte pair), and with
// filters of two pairs and of a byte that may follow any other.
TEST_F(Scan, MatchAnywhereInAQuietRun)
{
    const std::vector<std::vector<const char *>> lists = {
        {"KAVREL", nullptr},
        {"KAVREL", "Q~1", nullptr},
        {"KAVREL", "XA", nullptr},
    };
    for (const auto &strv : lists) {
        SCOPED_TRACE(std::to_string(strv.size() - 1) + " strings");
        for (size_t o = 0; o < 200; o++) {
            MemStream s(std::string(o, '-') + "KAVREL" + std::string(100, '-'));
            EXPECT_EQ(fnstrv(s.get(), -1, strv.data()), 0) << "at offset " << o;
            EXPECT_EQ(s.pos(), static_cast<long>(o + 6)) << "at offset " << o;
        }
    }
}

// A file read through a stdio buffer of every size from 1 to 17 bytes, so
// that each line ending and each string lies across a refill at some size:
// the other byte of a CR LF or LF CR pair in the next refill still belongs
// to its ending.
TEST_F(Scan, EndingsAndStringsAcrossARefill)
{
    kt::ScratchDir dir;
    const std::string path = dir / "text";
    kt::write_file(path, "abcdefg\r\nhij\n\rk\r\rl\n\nmnop");
    const std::vector<std::string> rows = {"abcdefg\n", "hij\n", "k\n", "\n", "l\n", "\n", "mnop"};
    const char *const strv[] = {"j\n\rk", "nox", "\r\rl", nullptr};
    for (size_t size = 1; size <= 17; size++) {
        SCOPED_TRACE("buffer of " + std::to_string(size));
        FILE *f = fopen(path.c_str(), "r");
        ASSERT_NE(f, nullptr);
        // stdio keeps its own size unless it is given the buffer.
        std::vector<char> stdio_buf(size);
        ASSERT_EQ(setvbuf(f, stdio_buf.data(), _IOFBF, size), 0);
        std::vector<std::string> got;
        char buf[64];
        while (fscanrow(buf, sizeof buf, f) != nullptr)
            got.push_back(buf);
        EXPECT_EQ(got, rows);
        rewind(f);
        EXPECT_EQ(fnstrv(f, -1, strv), 0);
        EXPECT_EQ(ftell(f), 15);
        EXPECT_EQ(fnstrv(f, -1, strv), 2);
        EXPECT_EQ(ftell(f), 18);
        EXPECT_EQ(fnstrv(f, -1, strv), -1);
        fclose(f);
    }
}

// A call keeps one int a string and a fixed bound on the caller's stack: a
// thread with 256 KiB of stack scans for 8,000 strings, which end in 251
// different bytes.
TEST_F(Scan, ManyStringsOnASmallStack)
{
    constexpr int kStrings = 8000;
    std::vector<std::string> v;
    for (int i = 0; i < kStrings; i++)
        v.push_back(std::string{static_cast<char>(0x80 | (i & 0x7f)), static_cast<char>(1 + i % 251),
                                '-'} + std::to_string(i));
    std::vector<const char *> strv;
    for (const std::string &s : v)
        strv.push_back(s.c_str());
    strv.push_back(nullptr);
    const std::string text = std::string(5000, 'q') + v[kStrings - 1] + "tail";
    int status = kt::forked([&] {
        alarm(20);
        struct Job {
            const std::string *text;
            const char *const *strv;
            int result;
            long pos;
        } job = {&text, strv.data(), -2, -1};
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, 256 * 1024);
        pthread_t t;
        int rc = pthread_create(&t, &attr, [](void *p) -> void * {
            Job *j = static_cast<Job *>(p);
            MemStream s(*j->text);
            j->result = fnstrv(s.get(), -1, j->strv);
            j->pos = s.pos();
            return nullptr;
        }, &job);
        if (rc != 0 || pthread_join(t, nullptr) != 0)
            return 2;
        return job.result == kStrings - 1 && job.pos == static_cast<long>(text.size() - 4) ? 0 : 1;
    });
    EXPECT_EQ(kt::code(status), 0);
}

// A byte pushed back with ungetc is read first, from stdio's push-back
// area, and the calls go on into the buffer behind it.
TEST_F(Scan, AfterUngetc)
{
    const std::string tail = std::string(100, '-') + "KAVREL\rend";
    const std::vector<const char *> strv = {"KAVREL", nullptr};
    for (int which = 0; which < 2; which++) {
        MemStream s("z" + tail);
        ASSERT_EQ(fgetc(s.get()), 'z');
        ASSERT_EQ(ungetc('K', s.get()), 'K');
        if (which == 0) {
            EXPECT_EQ(fnstrv(s.get(), -1, strv.data()), 0);
            EXPECT_EQ(s.pos(), 107);
        } else {
            char buf[256];
            ASSERT_EQ(fscanrow(buf, sizeof buf, s.get()), buf);
            EXPECT_EQ(std::string(buf), "K" + std::string(100, '-') + "KAVREL\n");
            EXPECT_EQ(s.pos(), 108);
        }
    }
}

// Each call takes the stream's lock and gives it back on every way out.
TEST_F(Scan, StreamLock)
{
    auto free_elsewhere = [](FILE *f) {
        bool ok = false;
        std::thread([&] {
            ok = ftrylockfile(f) == 0;
            if (ok)
                funlockfile(f);
        }).join();
        return ok;
    };
    MemStream s("ab\ncdefgh");
    char buf[4];
    const char *const strv[] = {"e", nullptr};
    const char *const none[] = {nullptr};
    EXPECT_NE(fscanrow(buf, sizeof buf, s.get()), nullptr); // line end
    EXPECT_TRUE(free_elsewhere(s.get()));
    EXPECT_NE(fscanrow(buf, 2, s.get()), nullptr); // buffer full
    EXPECT_TRUE(free_elsewhere(s.get()));
    EXPECT_EQ(fnstrv(s.get(), -1, strv), 0); // found
    EXPECT_TRUE(free_elsewhere(s.get()));
    EXPECT_EQ(fnstrv(s.get(), 1, none), -1); // count used up
    EXPECT_TRUE(free_elsewhere(s.get()));
    EXPECT_EQ(fnstrv(s.get(), -1, strv), -1); // end of stream
    EXPECT_TRUE(free_elsewhere(s.get()));
    EXPECT_EQ(fscanrow(buf, sizeof buf, s.get()), nullptr); // end of stream
    EXPECT_TRUE(free_elsewhere(s.get()));

    // While another thread holds the lock, a call waits for it.
    for (int which = 0; which < 2; which++) {
        MemStream t("line\n");
        std::atomic<bool> done{false};
        flockfile(t.get());
        std::thread reader([&] {
            if (which == 0)
                fscanrow(buf, sizeof buf, t.get());
            else
                fnstrv(t.get(), -1, none);
            done = true;
        });
        usleep(100000);
        EXPECT_FALSE(done) << (which ? "fnstrv" : "fscanrow") << " read a locked stream";
        funlockfile(t.get());
        reader.join();
        EXPECT_TRUE(done);
    }
}

// ---------------------------------------------------------------------------
// A signal while a call waits for a pipe

volatile sig_atomic_t alarms = 0;
void on_alarm(int)
{
    alarms = alarms + 1;
}

enum class Signal {
    alarm,         // one SIGALRM, handler without SA_RESTART
    alarm_restart, // one SIGALRM, handler with SA_RESTART
    stop_cont,     // SIGSTOP, then SIGCONT
};

struct WaitCase {
    const char *name;
    bool lines; // fscanrow, else fnstrv for "bc" and "cd"
    Signal sig;
    const char *before; // in the pipe before the call
    const char *later;  // written while the call waits (after the signal),
                        // or, when the call was cut short, before the next
    std::string result; // the call's, "null" or fnstrv's index
    bool cut;           // came back with the error flag and EINTR
    std::string next;   // the next call's, after clearerr, when cut
};

// The state letter in pid's stat line ('S' asleep, 'T' stopped), or 0 once
// the process is gone.
char state_of(pid_t pid)
{
    std::string stat = kt::read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t end = stat.rfind(')'); // the name in between may hold anything
    return end != std::string::npos && end + 2 < stat.size() ? stat[end + 2] : 0;
}

// Waits until pid sleeps in a read of fd, or is gone (false). The system
// call file gives the call's number and first argument only while the
// process is off the processor ("running" otherwise); a process stopped on
// its way out of the read shows the same, hence the look at its state.
bool wait_in_read(pid_t pid, int fd)
{
    char want[32];
    snprintf(want, sizeof want, "%ld 0x%x ", static_cast<long>(SYS_read), fd);
    const std::string path = "/proc/" + std::to_string(pid) + "/syscall";
    for (;;) {
        std::string call = kt::read_file(path);
        char state = state_of(pid);
        if (call.empty() || state == 0)
            return false;
        if (call.compare(0, strlen(want), want) == 0 && state == 'S')
            return true;
        usleep(1000);
    }
}

// Waits until pid is stopped, or is gone (false).
bool wait_stopped(pid_t pid)
{
    for (char state; (state = state_of(pid)) != 'T'; usleep(1000))
        if (state == 0)
            return false;
    return true;
}

// What the call waiting in the pipe gives, and the next one; in a child that
// a peer signals once the call sleeps in its read, and writes to once the
// call sleeps there again (the handler has run, or the process has been
// continued), so that what is written cannot overtake the signal.
std::string waited(const WaitCase &c)
{
    int p[2];
    if (pipe(p) != 0)
        return "pipe failed";
    ssize_t unused = write(p[1], c.before, strlen(c.before));
    pid_t self = getpid();
    bool cut_case = c.sig == Signal::alarm;
    pid_t peer = kt::start([&] {
        if (!wait_in_read(self, p[0]))
            return 1;
        if (c.sig == Signal::stop_cont) {
            kill(self, SIGSTOP);
            if (!wait_stopped(self))
                return 1;
            kill(self, SIGCONT);
        } else {
            kill(self, SIGALRM);
        }
        if (cut_case)
            return 0;
        // The kill woke the reader, so it sleeps in read again only once
        // the signal is behind it.
        if (!wait_in_read(self, p[0]) || write(p[1], c.later, strlen(c.later)) < 0)
            return 1;
        return 0;
    });
    struct sigaction sa = {};
    sa.sa_handler = on_alarm;
    sa.sa_flags = c.sig == Signal::alarm_restart ? SA_RESTART : 0;
    sigaction(SIGALRM, &sa, nullptr);
    FILE *f = fdopen(p[0], "r");
    static const char *const strv[] = {"bc", "cd", nullptr};
    char buf[64];
    auto call = [&]() -> std::string {
        if (!c.lines)
            return std::to_string(fnstrv(f, -1, strv));
        return fscanrow(buf, sizeof buf, f) != nullptr ? buf : "null";
    };
    errno = 0;
    std::string t = call();
    int err = errno;
    t += ferror(f) ? std::string(" error ") + strerrorname_np(err) : " no error";
    if (ferror(f)) {
        clearerr(f);
        unused = write(p[1], c.later, strlen(c.later));
        t += " | " + call();
    }
    (void)unused;
    if (c.sig != Signal::stop_cont && alarms != 1)
        t += " | the signal came " + std::to_string(alarms) + " times";
    kt::reap(peer);
    return t;
}

// A read that a handler without SA_RESTART cut short ends the call as a read
// error does: what was read so far comes back (null or -1 when nothing),
// the error flag is set, and the next call goes on behind it. Under
// SA_RESTART, and across a stop and continue, the call goes on waiting and
// gives what a quiet run gives.
TEST_F(Scan, SignalWhileWaitingForAPipe)
{
    // Each text goes on behind a line end, so that the look at the byte
    // after it does not wait.
    const WaitCase cases[] = {
        {"fscanrow, part of a line", true, Signal::alarm, "ab", "cd\nx", "ab", true, "cd\n"},
        {"fscanrow, nothing yet", true, Signal::alarm, "", "cd\nx", "null", true, "cd\n"},
        {"fscanrow, after LF", true, Signal::alarm, "ab\n", "cd\nx", "ab\n", true, "cd\n"},
        {"fscanrow, after CR", true, Signal::alarm, "ab\r", "\ncd", "ab\n", true, "\n"},
        {"fnstrv, part of a match", false, Signal::alarm, "ab", "cd", "-1", true, "1"},
        {"fnstrv, nothing yet", false, Signal::alarm, "", "bc", "-1", true, "0"},
        {"fscanrow, SA_RESTART", true, Signal::alarm_restart, "ab", "cd\nx", "abcd\n", false,
         ""},
        {"fscanrow, SA_RESTART after LF", true, Signal::alarm_restart, "ab\n", "\rcd", "ab\n",
         false, ""},
        {"fnstrv, SA_RESTART", false, Signal::alarm_restart, "ab", "cd", "0", false, ""},
        {"fscanrow, stopped and continued", true, Signal::stop_cont, "ab", "cd\nx", "abcd\n",
         false, ""},
        {"fnstrv, stopped and continued", false, Signal::stop_cont, "ab", "cd", "0", false, ""},
    };
    for (const WaitCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::string want = c.result + (c.cut ? " error EINTR | " + c.next : " no error");
        // A call that retries the interrupted read waits for good: the child
        // is given ten seconds, far more than a row takes on a busy machine.
        std::string got = kt::child_text([&] {
            pid_t self = getpid();
            pid_t dog = kt::start([&] {
                sleep(10);
                kill(self, SIGKILL);
                return 0;
            });
            std::string t = waited(c);
            kill(dog, SIGKILL);
            kt::reap(dog);
            return t;
        });
        EXPECT_EQ(got, want);
    }
}

} // namespace
