// Races between processes: dozens of creators of one pid file, round after
// round; a take-over against the holder's exit; and writers contending for
// transactions on one file while readers check every version they see.
#include <sched.h>
#include <stdlib.h>
#include <time.h>

#include <random>
#include <vector>

#include "faults.h"

namespace {

class Races : public kt::Clean {};

// ---------------------------------------------------------------------------
// Creators

struct Result {
    char kind; // 'r'esult of the creation, 'a'cknowledgement of the round's end
    pid_t pid;
    int rc;
    int err;
};

// Each worker, round after round: wait at the barrier, create, report, wait
// for the round's end, remove the file if it won, acknowledge. The same
// processes serve every round, and no one starts a round before all have
// finished the last.
int creator(const std::string &path, kt::Pipe &go, kt::Pipe &next, kt::Pipe &results)
{
    for (;;) {
        char c;
        if (!go.get(&c, 1))
            return 80;
        if (c == 'q')
            _exitx(0);
        Result r{'r', getpid(), pidflock(path.c_str(), PIDF_CREATE), 0};
        r.err = r.rc == 0 ? 0 : errno;
        if (!results.put(&r, sizeof r) || !next.get(&c, 1))
            return 81;
        // Still alive until all have tried: no loser finds the winner gone.
        if (r.rc == 0 && pidflock(path.c_str(), PIDF_REMOVE) != 0)
            return 82;
        Result a{'a', getpid(), 0, 0};
        if (!results.put(&a, sizeof a))
            return 83;
    }
}

TEST_F(Races, CreatorsHaveExactlyOneWinnerEveryRound)
{
    constexpr int kProcs = 32, kRounds = 1000 / ft::kSanitizerDivisor;
    kt::ScratchDir dir;
    const std::string path = dir / "svc.pid";
    const pid_t dead = kt::dead_pid();
    kt::Pipe go, next, results;
    std::vector<pid_t> workers;
    for (int i = 0; i < kProcs; i++)
        workers.push_back(kt::start([&] {
            go.close_w();
            next.close_w();
            results.close_r();
            return creator(path, go, next, results);
        }));
    go.close_r();
    next.close_r();
    results.close_w();
    const std::string all(kProcs, 'g');
    int failures = 0, busy = 0;
    long other_errors = 0;
    for (int round = 0; round < kRounds && failures < 5; round++) {
        // Missing, stale, and stale with junk behind the record, in turn.
        if (round % 3 == 1)
            kt::write_file(path, kt::pid_record(dead));
        else if (round % 3 == 2)
            kt::write_file(path, kt::pid_record(dead) + "left over from an older writer\n");
        ASSERT_TRUE(go.put(all.data(), all.size()));
        int winners = 0;
        pid_t winner = -1;
        for (int i = 0; i < kProcs; i++) {
            Result r;
            ASSERT_TRUE(results.get(&r, sizeof r)) << "a worker died in round " << round;
            ASSERT_EQ(r.kind, 'r');
            if (r.rc == 0) {
                winners++;
                winner = r.pid;
            } else if (r.err == EBUSY) {
                busy++;
            } else {
                other_errors++;
                ADD_FAILURE() << "round " << round << ": " << strerror(r.err);
            }
        }
        bool named = kt::read_file(path) == kt::pid_record(winner);
        ASSERT_TRUE(next.put(all.data(), all.size()));
        for (int i = 0; i < kProcs; i++) {
            Result a;
            ASSERT_TRUE(results.get(&a, sizeof a));
            ASSERT_EQ(a.kind, 'a');
        }
        bool removed = !kt::exists(path);
        if (winners != 1 || !named || !removed) {
            failures++;
            ADD_FAILURE() << "round " << round << ": " << winners << " winners, the file "
                          << (named ? "names the winner" : "does not name the winner")
                          << (removed ? "" : ", left behind after its release");
        }
    }
    std::string quit(kProcs, 'q');
    go.put(quit.data(), quit.size());
    int bad_exits = 0;
    for (pid_t w : workers)
        bad_exits += kt::code(kt::reap(w)) != 0;
    FIGURE("%d processes x %d rounds of PIDF_CREATE on one path: %d losers got EBUSY, %ld "
           "another error; %d rounds without exactly one winner named in the file",
           kProcs, kRounds, busy, other_errors, failures);
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(bad_exits, 0);
    EXPECT_FALSE(kt::exists(path));
}

// ---------------------------------------------------------------------------
// Take-over against the holder's exit

struct Outcomes {
    int runs = 0, taken = 0, busy = 0, missing = 0, other = 0, failures = 0;
};

// The holder makes the file and, when `detach`, gives up its registration
// at once, as the launcher does before it leaves; then both start on one
// signal, the holder exits at a random moment and the taker takes over
// with holder = the holder's pid at another.
void takeover_run(const std::string &path, bool detach, std::mt19937 &rng, Outcomes &o)
{
    unlink(path.c_str());
    long holder_us = (long)(rng() % 400), taker_us = (long)(rng() % 400);
    kt::Pipe ready, go, result, done;
    pid_t holder = kt::start([&] {
        ready.close_r();
        go.close_w();
        if (pidflock(path.c_str(), PIDF_CREATE) != 0)
            return 70;
        if (detach && pidflock(path.c_str(), PIDF_DETACH) != 0)
            return 71;
        ready.put("h", 1);
        go.wait_eof();
        ft::spin(holder_us * 1000);
        _exitx(0);
    });
    ready.close_w();
    char c;
    ASSERT_TRUE(ready.get(&c, 1));
    pid_t taker = kt::start([&]() -> int {
        go.close_w();
        result.close_r();
        done.close_w();
        go.wait_eof();
        ft::spin(taker_us * 1000);
        int r[2] = {pidflock(path.c_str(), PIDF_TAKEOVER, (int)holder), 0};
        r[1] = r[0] == 0 ? 0 : errno;
        result.put(r, sizeof r);
        done.wait_eof();
        _exitx(0);
    });
    go.close_w();
    result.close_w();
    // Reaped at once: from then on its pid names no process, as for a
    // holder whose parent collects it (a zombie still counts as alive).
    int hs = kt::reap(holder);
    int r[2];
    ASSERT_TRUE(result.get(r, sizeof r));
    // Both outcomes of the race, seen once the holder is gone and while
    // the taker is still alive.
    std::string now = kt::read_file(path);
    bool exists = kt::exists(path);
    done.close_w();
    int ts = kt::reap(taker);
    std::string after = kt::read_file(path);
    bool exists_after = kt::exists(path);

    o.runs++;
    bool fine = kt::code(hs) == 0 && kt::code(ts) == 0;
    if (r[0] == 0) {
        o.taken++;
        if (detach)
            // The taker's file stays through the holder's exit and goes
            // with the taker's.
            fine = fine && now == kt::pid_record(taker) && !exists_after;
        else
            // The holder still held its registration: its exit handler
            // removes the path, which by then names the taker.
            fine = fine && !exists && !exists_after;
    } else if (r[1] == EBUSY) {
        o.busy++;
        // Too late: the holder was gone. A detached holder's file stays,
        // naming it; a registered one's went with it.
        if (detach)
            fine = fine && now == kt::pid_record(holder) && after == now;
        else
            fine = fine && !exists && !exists_after;
    } else if (r[1] == ENOENT && !detach) {
        // The registered holder removed its file before the taker opened
        // it (or while the taker waited for the lock).
        o.missing++;
        fine = fine && !exists && !exists_after;
    } else {
        o.other++;
        fine = false;
    }
    if (!fine) {
        o.failures++;
        ADD_FAILURE() << "take-over gave " << r[0] << " (" << strerror(r[1]) << "); holder "
                      << kt::code(hs) << ", taker " << kt::code(ts) << "; file "
                      << (exists ? "named " + now : std::string("missing")) << ", after "
                      << (exists_after ? after : std::string("missing"));
    }
}

void takeover_races(bool detach, int runs)
{
    kt::ScratchDir dir;
    const std::string path = dir / "svc.pid";
    std::mt19937 rng(std::random_device{}());
    Outcomes o;
    runs /= ft::kSanitizerDivisor;
    for (int i = 0; i < runs && o.failures < 5; i++)
        takeover_run(path, detach, rng, o);
    FIGURE("holder %s, %d runs: taken over %d, EBUSY %d, ENOENT %d, other %d; %d failures",
           detach ? "detached before exit" : "still registered at exit", o.runs, o.taken,
           o.busy, o.missing, o.other, o.failures);
    EXPECT_EQ(o.failures, 0);
}

TEST_F(Races, TakeOverAgainstTheExitOfADetachedHolder) { takeover_races(true, 400); }
TEST_F(Races, TakeOverAgainstTheExitOfARegisteredHolder) { takeover_races(false, 400); }

// ---------------------------------------------------------------------------
// Transactions

unsigned long checksum(const char *p, size_t n)
{
    unsigned long h = 5381;
    for (size_t i = 0; i < n; i++)
        h = h * 33 + (unsigned char)p[i];
    return h;
}

// A version: a header with its writer, that writer's count, the number of
// commits so far, the body's length and checksum; then the body.
std::string make_version(int writer, int seq, long gen, std::mt19937 &rng)
{
    size_t len = 1 + rng() % 60000;
    std::string body(len, '\0');
    for (size_t i = 0; i < len; i++)
        body[i] = (char)('a' + (i * 7 + (size_t)seq + (size_t)writer * 3) % 26);
    char head[128];
    snprintf(head, sizeof head, "KV %d %d %ld %zu %lu\n", writer, seq, gen, len,
             checksum(body.data(), len));
    return head + body;
}

struct Version {
    int writer = -1, seq = -1;
    long gen = -1;
};

bool parse_version(const std::string &s, Version &v)
{
    size_t nl = s.find('\n');
    if (nl == std::string::npos)
        return false;
    size_t len = 0;
    unsigned long sum = 0;
    if (sscanf(s.c_str(), "KV %d %d %ld %zu %lu", &v.writer, &v.seq, &v.gen, &len, &sum) != 5)
        return false;
    return s.size() == nl + 1 + len && checksum(s.data() + nl + 1, len) == sum;
}

TEST_F(Races, ContendingWritersAndReadersSeeWholeVersions)
{
    constexpr int kWriters = 8, kReaders = 4, kCommits = 100;
    kt::ScratchDir dir;
    const std::string path = dir / "table";
    {
        std::mt19937 rng(1);
        kt::write_file(path, make_version(-1, 0, 0, rng));
    }
    kt::Pipe go, writers_done, stats;
    struct Stat {
        long reads, retries;
        int bad;
    };
    std::vector<pid_t> kids;
    for (int w = 0; w < kWriters; w++)
        kids.push_back(kt::start([&, w] {
            go.close_w();
            writers_done.close_r();
            stats.close_r();
            go.wait_eof();
            std::mt19937 rng((unsigned)w * 7919u + (unsigned)getpid());
            Stat st{0, 0, 0};
            for (int seq = 1; seq <= kCommits;) {
                ftaent *h = openfta(path.c_str());
                if (h == nullptr) {
                    if (errno != EWOULDBLOCK)
                        return 60;
                    st.retries++;
                    sched_yield();
                    continue;
                }
                Version old;
                if (!parse_version(kt::read_all(h->lockfd), old))
                    st.bad++;
                // One transaction in five is thrown away.
                bool commit = rng() % 5 != 0;
                std::string v = make_version(w, seq, old.gen + 1, rng);
                if (write(h->ftafd, v.data(), v.size()) != (ssize_t)v.size())
                    return 61;
                if (closefta(h, commit ? FTA_COMMIT : 0) != 0)
                    return 62;
                if (commit)
                    seq++;
            }
            stats.put(&st, sizeof st);
            return 0;
        }));
    for (int r = 0; r < kReaders; r++)
        kids.push_back(kt::start([&] {
            go.close_w();
            writers_done.close_w();
            stats.close_r();
            go.wait_eof();
            fcntl(writers_done.r, F_SETFL, O_NONBLOCK);
            Stat st{0, 0, 0};
            std::vector<int> last_seq(kWriters, 0);
            long last_gen = 0;
            for (bool finished = false; !finished;) {
                char c;
                // One more read once the writers are done, to see the last.
                finished = read(writers_done.r, &c, 1) == 0;
                std::string s = kt::read_file(path);
                Version v;
                st.reads++;
                if (!parse_version(s, v) || v.gen < last_gen ||
                    (v.writer >= 0 && v.seq < last_seq[v.writer])) {
                    st.bad++;
                    fprintf(stderr, "read %zu bytes: %.60s\n", s.size(), s.c_str());
                    continue;
                }
                last_gen = v.gen;
                if (v.writer >= 0)
                    last_seq[v.writer] = v.seq;
            }
            st.retries = last_gen;
            stats.put(&st, sizeof st);
            return 0;
        }));
    go.close_r();
    go.close_w();
    stats.close_w();
    writers_done.close_r();
    int bad_exits = 0;
    Stat total{0, 0, 0};
    for (int w = 0; w < kWriters; w++) {
        Stat st;
        ASSERT_TRUE(stats.get(&st, sizeof st));
        total.retries += st.retries;
        total.bad += st.bad;
    }
    for (int w = 0; w < kWriters; w++)
        bad_exits += kt::code(kt::reap(kids[w])) != 0;
    writers_done.close_w();
    long reads = 0;
    int bad_reads = 0;
    for (int r = 0; r < kReaders; r++) {
        Stat st;
        ASSERT_TRUE(stats.get(&st, sizeof st));
        reads += st.reads;
        bad_reads += st.bad;
        EXPECT_EQ(st.retries, (long)kWriters * kCommits) << "a reader's last version";
    }
    for (int r = 0; r < kReaders; r++)
        bad_exits += kt::code(kt::reap(kids[kWriters + r])) != 0;
    Version last;
    ASSERT_TRUE(parse_version(kt::read_file(path), last));
    FIGURE("%d writers x %d commits (%ld retries on EWOULDBLOCK), %d readers: %ld reads, %d "
           "not one whole version, %d bad versions under the lock; last version %ld",
           kWriters, kCommits, total.retries, kReaders, reads, bad_reads, total.bad, last.gen);
    EXPECT_EQ(bad_exits, 0);
    EXPECT_EQ(bad_reads, 0);
    EXPECT_EQ(total.bad, 0);
    EXPECT_EQ(last.gen, (long)kWriters * kCommits) << "an update was lost";
    EXPECT_EQ(ft::listing(dir.path()).size(), 1u) << ft::show(ft::listing(dir.path()));
}

} // namespace
