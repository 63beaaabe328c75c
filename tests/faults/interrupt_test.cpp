// A returning signal every 250 µs, from an interval timer, while pauses, pid
// files, transactions, timed reads and writes and stream scanning run: each
// piece of work gives, call for call, the results of a quiet run, with the
// handler installed with SA_RESTART and without it. The one exception is a
// scan of a pipe without SA_RESTART: there an interrupted read ends the call
// as a read error does, and a caller that goes on after each such call gets
// every byte of the text, none twice.
#include <signal.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>

#include <vector>

#include "faults.h"

namespace {

constexpr long kTickUs = 250;

volatile sig_atomic_t ticks = 0;
void tick(int)
{
    ticks = ticks + 1;
}

// The timer and its handler for as long as the object lives.
class Noise {
public:
    explicit Noise(bool restart)
    {
        struct sigaction sa = {};
        sa.sa_handler = tick;
        sa.sa_flags = restart ? SA_RESTART : 0;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGALRM, &sa, &old_);
        struct itimerval it = {{0, kTickUs}, {0, kTickUs}};
        setitimer(ITIMER_REAL, &it, nullptr);
    }
    ~Noise()
    {
        struct itimerval off = {};
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &old_, nullptr);
    }

private:
    struct sigaction old_;
};

// A result as text: the return value and, for a failure, the errno.
std::string rc(long value)
{
    std::string s = std::to_string(value);
    if (value < 0)
        s += " " + std::string(strerrorname_np(errno) ? strerrorname_np(errno) : "?");
    return s + "\n";
}

std::string escaped(const char *s)
{
    std::string out;
    for (; *s; s++) {
        if (*s == '\n')
            out += "\\n";
        else if (*s == '\r')
            out += "\\r";
        else
            out += *s;
    }
    return out;
}

void pause_ms(int ms)
{
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) == -1 && errno == EINTR) {
    }
}

// A process that holds an exclusive lock on path until the returned pipe's
// write end closes; it has the lock when this returns.
pid_t lock_holder(const std::string &path, kt::Pipe &release)
{
    kt::Pipe ready;
    pid_t pid = kt::start([&] {
        ready.close_r();
        release.close_w();
        int fd = open(path.c_str(), O_RDONLY);
        if (fd < 0 || flock(fd, LOCK_EX) != 0)
            return 1;
        ready.put("l", 1);
        release.wait_eof();
        return 0;
    });
    ready.close_w();
    char c;
    ready.get(&c, 1);
    return pid;
}

struct Outcome {
    int ok = 0;
    int signals[2] = {0, 0};
    int cut[2] = {0, 0};
};

// Scanning calls that a signal cut short: they came back with the stream's
// error flag set and errno EINTR.
int cut_short = 0;

// Runs work quiet, then under the timer with SA_RESTART, then without it,
// in a child of its own; each noisy transcript must equal the quiet one.
// With `cut`, work may be cut short without SA_RESTART: that run must have
// been cut at least once, and only cut(transcript) must equal the quiet
// run's; under SA_RESTART nothing may be cut.
void compare_runs(const char *what, const std::function<std::string()> &work,
                  std::string (*cut)(const std::string &) = nullptr)
{
    kt::Pipe out;
    int status = kt::forked([&] {
        out.close_r();
        Outcome o;
        std::string quiet = work();
        o.ok = cut_short == 0;
        cut_short = 0;
        for (int restart = 1; restart >= 0; restart--) {
            ticks = 0;
            std::string noisy;
            {
                Noise noise(restart != 0);
                noisy = work();
            }
            o.signals[restart] = ticks;
            o.cut[restart] = cut_short;
            cut_short = 0;
            bool same = noisy == quiet;
            if (cut != nullptr && restart == 0)
                same = cut(noisy) == cut(quiet) && o.cut[0] > 0;
            if (cut != nullptr && restart == 1 && o.cut[1] != 0)
                same = false;
            if (!same) {
                o.ok = 0;
                fprintf(stderr, "%s %s SA_RESTART:\n--- quiet\n%s--- noisy\n%s", what,
                        restart ? "with" : "without", quiet.c_str(), noisy.c_str());
            }
        }
        out.put(&o, sizeof o);
        return 0;
    });
    out.close_w();
    Outcome o;
    ASSERT_TRUE(out.get(&o, sizeof o)) << what << ": child status " << kt::code(status);
    EXPECT_EQ(kt::code(status), 0);
    EXPECT_EQ(o.ok, 1) << what << ": results differ from the quiet run";
    EXPECT_GT(o.signals[0], 0) << what;
    EXPECT_GT(o.signals[1], 0) << what;
    FIGURE("%-24s %5d signals with SA_RESTART, %5d without (%d calls cut short); results %s",
           what, o.signals[1], o.signals[0], o.cut[0], o.ok ? "as quiet" : "DIFFER");
}

class Interrupted : public kt::Clean {};

TEST_F(Interrupted, Sleepx)
{
    compare_runs("sleepx", [] {
        std::string t;
        for (int ms : {1, 3, 10, 40, 150, 0, -5}) {
            struct timespec a, b;
            clock_gettime(CLOCK_MONOTONIC, &a);
            sleepx(ms);
            clock_gettime(CLOCK_MONOTONIC, &b);
            double took = (b.tv_sec - a.tv_sec) * 1e3 + (b.tv_nsec - a.tv_nsec) / 1e6;
            t += std::to_string(ms) + (took >= ms ? " whole\n" : " cut short\n");
        }
        return t;
    });
}

TEST_F(Interrupted, PidFiles)
{
    kt::ScratchDir dir;
    const std::string p = dir / "svc.pid";
    const pid_t dead = kt::dead_pid();
    compare_runs("pidflock, pidfstat", [&] {
        std::string t;
        const std::string self = kt::pid_record(getpid());
        auto names = [&] { return kt::read_file(p) == self ? "names self\n" : "names another\n"; };
        unlink(p.c_str());
        t += rc(pidflock(p.c_str(), PIDF_CREATE));
        t += names();
        t += rc(pidflock(p.c_str(), PIDF_CREATE));
        t += rc(pidfstat(p.c_str()) == getpid());
        t += rc(pidflock(p.c_str(), PIDF_TAKEOVER, (int)getpid()));
        t += rc(pidflock(p.c_str(), PIDF_DETACH));
        t += rc(kt::exists(p));
        kt::write_file(p, kt::pid_record(dead));
        t += rc(pidflock(p.c_str(), PIDF_TAKEOVER, (int)getpid()));
        t += rc(pidflock(p.c_str(), PIDF_CREATE));
        t += names();
        t += rc(pidflock(p.c_str(), PIDF_REMOVE));
        // A lock held elsewhere: the creation waits its 20 pauses, with
        // every signal held back, and gives up.
        kt::write_file(p, kt::pid_record(dead));
        {
            kt::Pipe release;
            pid_t holder = lock_holder(p, release);
            t += rc(pidflock(p.c_str(), PIDF_CREATE));
            release.close_w();
            t += rc(kt::code(kt::reap(holder)));
        }
        t += rc(pidflock(p.c_str(), PIDF_CREATE));
        t += names();
        t += rc(pidflock(p.c_str(), PIDF_REMOVE));
        t += rc(pidflock(p.c_str(), PIDF_REMOVE));
        t += rc(pidflock(p.c_str(), PIDF_TAKEOVER, -1));
        t += rc(kt::exists(p));
        return t;
    });
}

TEST_F(Interrupted, Transactions)
{
    kt::ScratchDir dir;
    const std::string f = dir / "table";
    std::string big;
    for (int i = 0; big.size() < (1u << 20); i++)
        big += "row " + std::to_string(i) + "\n";
    compare_runs("openfta, closefta", [&] {
        std::string t;
        kt::write_file(f, "old\n");
        ftaent *h = openfta(f.c_str());
        t += rc(h != nullptr ? 0 : -1);
        if (h == nullptr)
            return t;
        t += kt::read_all(h->lockfd);
        t += rc(write(h->ftafd, big.data(), big.size()) == (ssize_t)big.size());
        t += rc(openfta(f.c_str()) != nullptr ? 0 : -1);
        t += rc(closefta(h, FTA_COMMIT));
        t += rc(kt::read_file(f) == big);
        h = openfta(f.c_str());
        t += rc(h != nullptr ? 0 : -1);
        if (h != nullptr)
            t += rc(closefta(h, 0));
        t += rc(kt::read_file(f) == big);
        {
            kt::Pipe release;
            pid_t holder = lock_holder(f, release);
            t += rc(openfta(f.c_str()) != nullptr ? 0 : -1);
            release.close_w();
            t += rc(kt::code(kt::reap(holder)));
        }
        t += rc(openfta((dir / "missing").c_str()) != nullptr ? 0 : -1);
        t += rc(openfta(dir.path().c_str()) != nullptr ? 0 : -1);
        t += ft::show(ft::listing(dir.path())) + "\n";
        return t;
    });
}

// What a peer process read: the number of bytes and their sum.
struct Tally {
    long bytes = 0;
    unsigned long sum = 0;
    void add(const char *p, size_t n)
    {
        for (size_t i = 0; i < n; i++)
            sum = sum * 31 + (unsigned char)p[i];
        bytes += (long)n;
    }
};

std::string pattern(size_t n, int seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = (char)((i * 7 + (size_t)seed * 13 + i / 251) & 0xff);
    return s;
}

TEST_F(Interrupted, TimedReadsAndWrites)
{
    const std::string data = pattern(160 * 1024, 1);
    compare_runs("bread, bwrite", [&] {
        std::string t;
        for (int nonblocking = 0; nonblocking < 2; nonblocking++) {
            // bread of a stream that a peer sends in bursts, with gaps that
            // make the reader pause between attempts.
            kt::Pipe feed;
            pid_t peer = kt::start([&] {
                feed.close_r();
                for (size_t at = 0; at < data.size(); at += 32 * 1024) {
                    if (!feed.put(data.data() + at, std::min<size_t>(32 * 1024, data.size() - at)))
                        return 1;
                    pause_ms(15);
                }
                return 0;
            });
            feed.close_w();
            if (nonblocking)
                fcntl(feed.r, F_SETFL, O_NONBLOCK);
            std::string got(data.size(), '\0');
            t += rc(bread(feed.r, got.data(), got.size(), 10));
            t += rc(got == data);
            t += rc(bread(feed.r, got.data(), 1, 10));
            t += rc(nread(feed.r, got.data(), 1, 10));
            t += rc(kt::code(kt::reap(peer)));

            // bwrite into a pipe that a peer drains slowly, with its tally
            // sent back.
            kt::Pipe drain, back;
            peer = kt::start([&] {
                drain.close_w();
                back.close_r();
                Tally tally;
                char buf[16 * 1024];
                for (;;) {
                    ssize_t n = read(drain.r, buf, sizeof buf);
                    if (n < 0 && errno == EINTR)
                        continue;
                    if (n <= 0)
                        break;
                    tally.add(buf, (size_t)n);
                    pause_ms(2);
                }
                back.put(&tally, sizeof tally);
                return 0;
            });
            drain.close_r();
            back.close_w();
            if (nonblocking)
                fcntl(drain.w, F_SETFL, O_NONBLOCK);
            t += rc(bwrite(drain.w, data.data(), data.size(), 10));
            t += rc(nwrite(drain.w, data.data(), 100, 10));
            drain.close_w();
            Tally tally, want;
            want.add(data.data(), data.size());
            want.add(data.data(), 100);
            t += rc(back.get(&tally, sizeof tally) && tally.bytes == want.bytes &&
                    tally.sum == want.sum);
            t += rc(kt::code(kt::reap(peer)));
        }
        return t;
    });
}

// Lines with every kind of ending, cut so that endings and the strings
// looked for fall across the pieces a peer writes.
const std::vector<std::string> kPieces = {
    "alpha\r", "\nbravo\n", "\rchar", "lie\r\r", "delta", "-long-line-of-text\n",
    "\n", "\r\necho", " fox", "trot\r", "\n", "golf", "\nhotel-india",
};

std::string joined()
{
    std::string s;
    for (auto &p : kPieces)
        s += p;
    return s;
}

// Whether the call just made was cut short by a signal: then the stream's
// error flag is set with EINTR, and the caller clears it and goes on.
bool was_cut(FILE *f)
{
    if (!ferror(f) || errno != EINTR)
        return false;
    cut_short++;
    clearerr(f);
    return true;
}

// Every line fscanrow gives with an 8-byte buffer, then null.
std::string scan_lines(FILE *f)
{
    std::string t;
    char buf[8];
    for (;;) {
        char *line = fscanrow(buf, sizeof buf, f);
        bool cut = was_cut(f);
        if (line != nullptr)
            t += "[" + escaped(buf) + "]";
        else if (!cut)
            break;
    }
    return t + (ferror(f) ? " read error\n" : " end\n");
}

std::string scan_strings(FILE *f)
{
    static const char *const strv[] = {"trot", "lie\r", "xyz", nullptr};
    std::string t;
    for (;;) {
        int i = fnstrv(f, -1, strv);
        if (i >= 0)
            t += std::to_string(i) + " ";
        else if (!was_cut(f))
            break;
    }
    return t + (ferror(f) ? "read error\n" : "end\n");
}

// The text of a transcript of the scans without the pieces a line came in
// and without its endings: what a cut-short call splits or adds (a line in
// two pieces, an ending pair read as two endings) is gone. The strings
// found stay: none of them runs across two of the peer's writes, so a cut
// never breaks a match.
std::string text_only(const std::string &t)
{
    std::string out;
    for (size_t i = 0; i < t.size(); i++) {
        if (t[i] == '[' || t[i] == ']')
            continue;
        if (t[i] == '\\' && i + 1 < t.size() && t[i + 1] == 'n') {
            i++;
            continue;
        }
        out += t[i];
    }
    return out;
}

// The pieces from a peer, with a pause after each, read as a stream.
std::string through_pipe(std::string (*scan)(FILE *))
{
    kt::Pipe feed;
    pid_t peer = kt::start([&] {
        feed.close_r();
        for (auto &p : kPieces) {
            if (!feed.put(p.data(), p.size()))
                return 1;
            pause_ms(3);
        }
        return 0;
    });
    feed.close_w();
    FILE *f = fdopen(feed.r, "r");
    feed.r = -1;
    std::string t = scan(f);
    fclose(f);
    return t + rc(kt::code(kt::reap(peer)));
}

TEST_F(Interrupted, ScanningAPipe)
{
    compare_runs(
        "fscanrow, fnstrv, pipe",
        [] { return through_pipe(scan_lines) + through_pipe(scan_strings); }, text_only);
}

TEST_F(Interrupted, ScanningAFile)
{
    kt::ScratchDir dir;
    const std::string path = dir / "lines";
    std::string text;
    for (int i = 0; i < 2000; i++)
        text += joined();
    kt::write_file(path, text);
    compare_runs("fscanrow, fnstrv, file", [&] {
        std::string t;
        for (auto scan : {scan_lines, scan_strings}) {
            FILE *f = fopen(path.c_str(), "r");
            t += scan(f);
            fclose(f);
        }
        return t;
    });
}

} // namespace
