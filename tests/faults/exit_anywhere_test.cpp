// A signal whose handler leaves through _exitx, at a random moment of a
// flow that creates and releases pid files, temporary files and
// transactions. The flow logs each step to a pipe just before and just
// after it, so the parent knows what the process held when it died: every
// file held then must be gone, every file released must stay with its
// content, and the status is always the handler's.
#include <limits.h>
#include <signal.h>
#include <time.h>

#include <random>
#include <vector>

#include "faults.h"

namespace {

constexpr int kStatus = 7;
constexpr int kSteps = 24;
constexpr int kTargets = 4;

void term_exits(int)
{
    _exitx(kStatus);
}

// One step of the flow, as logged: phase 'S' (the handler is in place),
// 'B' (the step begins) or 'E' (it is done); the operation; the file it
// concerns; a version for transactions.
struct Rec {
    char phase = 0;
    char op = 0;
    short pad = 0;
    int v = 0;
    char name[116] = "";
};
static_assert(sizeof(Rec) <= PIPE_BUF, "one write each");

// Operations: pid files C(reate), D(etach), R(emove); temporary files
// T(mpnfd), K(eep: tmpnclr without unlink), U(nlink); transactions
// O(pen, with the new content written), M (commit), X (discard).
enum Kind { kPid = 1, kTmp = 2, kFta = 4, kAll = 7 };

std::string target(int i) { return "t" + std::to_string(i); }

std::string content(const std::string &name, int v)
{
    std::string s = name + " v" + std::to_string(v) + "\n";
    while (s.size() < 3000)
        s += "the whole of version " + std::to_string(v) + " of " + name + "\n";
    return s;
}

// The flow in the child. Each step waits for a byte on `go`, so that the
// parent chooses the step the signal falls in; the flow logs through `log`
// and, after its last step, waits for the signal.
[[noreturn]] void flow(const std::string &dir, int kinds, unsigned seed, int go, int log)
{
    std::mt19937 rng(seed);
    auto put = [&](char phase, char op, const std::string &name, int v = 0) {
        Rec r;
        r.phase = phase;
        r.op = op;
        r.v = v;
        snprintf(r.name, sizeof r.name, "%s", name.c_str());
        if (write(log, &r, sizeof r) != (ssize_t)sizeof r)
            _exit(90);
    };
    signal(SIGTERM, term_exits);
    put('S', 0, "");

    std::vector<std::string> pids, tmps; // held now
    ftaent *open_tx[kTargets] = {};
    int version[kTargets] = {};
    std::vector<int> choice;
    for (int k : {kPid, kTmp, kFta})
        if (kinds & k)
            choice.push_back(k);
    for (int step = 0; step < kSteps; step++) {
        char token;
        if (read(go, &token, 1) != 1)
            _exit(89);
        int kind = choice[rng() % choice.size()];
        bool release = rng() % 2 != 0;
        if (kind == kPid) {
            if (!release || pids.empty()) {
                std::string name = "p" + std::to_string(step);
                std::string path = dir + "/" + name;
                put('B', 'C', name);
                if (pidflock(path.c_str(), PIDF_CREATE) != 0)
                    _exit(91);
                pids.push_back(name);
                put('E', 'C', name);
            } else {
                size_t i = rng() % pids.size();
                std::string name = pids[i];
                std::string path = dir + "/" + name;
                char op = rng() % 2 ? 'D' : 'R';
                put('B', op, name);
                if (pidflock(path.c_str(), op == 'D' ? PIDF_DETACH : PIDF_REMOVE) != 0)
                    _exit(92);
                pids.erase(pids.begin() + (long)i);
                put('E', op, name);
            }
        } else if (kind == kTmp) {
            if (!release || tmps.empty()) {
                char buf[PATH_MAX];
                put('B', 'T', "");
                int fd = tmpnfd(dir.c_str(), "tmp", buf, 0600);
                if (fd < 0)
                    _exit(93);
                std::string name = strrchr(buf, '/') + 1;
                if (write(fd, name.data(), name.size()) != (ssize_t)name.size())
                    _exit(94);
                close(fd);
                tmps.push_back(name);
                put('E', 'T', name);
            } else {
                size_t i = rng() % tmps.size();
                std::string name = tmps[i];
                std::string path = dir + "/" + name;
                char op = rng() % 2 ? 'K' : 'U';
                put('B', op, name);
                if (tmpnclr(path.c_str(), op == 'K' ? 0 : TMPN_UNLINK) != 0)
                    _exit(95);
                tmps.erase(tmps.begin() + (long)i);
                put('E', op, name);
            }
        } else {
            int t = (int)(rng() % kTargets);
            std::string name = target(t);
            std::string path = dir + "/" + name;
            if (open_tx[t] == nullptr) {
                int v = ++version[t];
                put('B', 'O', name, v);
                ftaent *h = openfta(path.c_str());
                if (h == nullptr)
                    _exit(96);
                std::string c = content(name, v);
                if (write(h->ftafd, c.data(), c.size()) != (ssize_t)c.size())
                    _exit(97);
                open_tx[t] = h;
                put('E', 'O', name, v);
            } else {
                char op = rng() % 2 ? 'M' : 'X';
                put('B', op, name, version[t]);
                if (closefta(open_tx[t], op == 'M' ? FTA_COMMIT : 0) != 0)
                    _exit(98);
                open_tx[t] = nullptr;
                put('E', op, name, version[t]);
            }
        }
    }
    put('E', 'Z', "");
    for (;;)
        pause();
}

// What the parent knows of the files from the log.
struct Model {
    pid_t child = -1;
    std::map<std::string, char> state; // 'H'eld, 'R'eleased, 'G'one
    std::map<std::string, std::string> kept; // content of released files
    int committed[kTargets] = {};
    int open_v[kTargets] = {};
    bool pending = false;
    Rec last;

    void apply(const Rec &r)
    {
        std::string n = r.name;
        switch (r.op) {
        case 'C':
            state[n] = 'H';
            kept[n] = kt::pid_record(child);
            break;
        case 'T':
            state[n] = 'H';
            kept[n] = n;
            break;
        case 'D':
        case 'K':
            state[n] = 'R';
            break;
        case 'R':
        case 'U':
            state[n] = 'G';
            break;
        case 'O':
            open_v[n[1] - '0'] = r.v;
            break;
        case 'M':
            committed[n[1] - '0'] = r.v;
            open_v[n[1] - '0'] = 0;
            break;
        case 'X':
            open_v[n[1] - '0'] = 0;
            break;
        }
    }

    // The folder as it must be, the step in progress aside.
    std::map<std::string, std::string> expected(bool with_fta) const
    {
        std::map<std::string, std::string> m;
        for (auto &[n, s] : state)
            if (s == 'R')
                m[n] = kept.at(n);
        if (with_fta)
            for (int t = 0; t < kTargets; t++)
                m[target(t)] = content(target(t), committed[t]);
        return m;
    }

    // Whether the folder is one that the death could have left: the step in
    // progress may have happened or not.
    bool allows(const std::map<std::string, std::string> &left, bool with_fta, int &held,
                int &released) const
    {
        held = released = 0;
        for (auto &[n, s] : state) {
            held += s == 'H';
            released += s == 'R';
        }
        for (int t = 0; t < kTargets; t++) {
            held += open_v[t] != 0;
            released += committed[t] != 0;
        }
        auto m = expected(with_fta);
        if (left == m)
            return true;
        if (!pending)
            return false;
        std::string n = last.name;
        switch (last.op) {
        case 'D':
        case 'K':
            // Released just before the end, or still held and removed.
            m[n] = kept.at(n);
            return left == m;
        case 'M':
            m[n] = content(n, last.v);
            return left == m;
        default:
            // A creation, removal or discard in progress leaves nothing of
            // its own either way.
            return false;
        }
    }
};

struct Figures {
    int runs = 0, failures = 0, held = 0, released = 0, in_progress = 0, after_end = 0;
};

void one_run(const std::string &dir, int kinds, std::mt19937 &rng, Figures &f)
{
    ft::clear(dir);
    bool with_fta = (kinds & kFta) != 0;
    if (with_fta)
        for (int t = 0; t < kTargets; t++)
            kt::write_file(dir + "/" + target(t), content(target(t), 0));
    unsigned seed = rng();
    // The step the signal falls in (kSteps: after the last), and where in
    // it: counted from the moment the step may begin or from its begin
    // record, at once or up to 40 µs later (a step takes some tens of µs).
    int kill_step = (int)(rng() % (kSteps + 1));
    bool from_begin = rng() % 2 != 0;
    long delay_ns = rng() % 4 ? (long)(rng() % 40000) : 0;

    kt::Pipe go, log;
    pid_t child = kt::start([&]() -> int {
        go.close_w();
        log.close_r();
        flow(dir, kinds, seed, go.r, log.w);
    });
    go.close_r();
    log.close_w();
    Model m;
    m.child = child;
    Rec r;
    auto take = [&](const Rec &rec) {
        if (rec.phase == 'B') {
            m.pending = true;
            m.last = rec;
        } else if (rec.op == 'Z') {
            f.after_end++;
        } else {
            m.pending = false;
            m.apply(rec);
        }
    };
    bool started = log.get(&r, sizeof r) && r.phase == 'S';
    // The steps before that one, each to its end.
    for (int step = 0; started && step < kill_step; step++) {
        started = go.put("g", 1);
        for (int i = 0; started && i < 2; i++)
            if ((started = log.get(&r, sizeof r)))
                take(r);
    }
    if (started && kill_step < kSteps) {
        go.put("g", 1);
        if (from_begin && log.get(&r, sizeof r))
            take(r);
    }
    ft::spin(delay_ns);
    kill(child, SIGTERM);
    while (log.get(&r, sizeof r))
        take(r);
    int status = kt::reap(child);
    auto left = ft::listing(dir);
    int held = 0, released = 0;
    bool fine = started && kt::code(status) == kStatus && m.allows(left, with_fta, held, released);
    f.runs++;
    f.held += held;
    f.released += released;
    f.in_progress += m.pending;
    if (!fine) {
        f.failures++;
        ADD_FAILURE() << "run " << f.runs << ": status " << kt::code(status) << "; left"
                      << ft::show(left) << "; expected" << ft::show(m.expected(with_fta))
                      << (m.pending ? std::string("; in progress: ") + m.last.op + " " + m.last.name
                                    : std::string());
    }
}

class ExitAnywhere : public kt::Clean {};

void exit_anywhere(const char *what, int kinds, int runs)
{
    kt::ScratchDir dir;
    std::random_device seed;
    std::mt19937 rng(seed());
    Figures f;
    runs /= ft::kSanitizerDivisor;
    for (int i = 0; i < runs && f.failures < 5; i++)
        one_run(dir.path(), kinds, rng, f);
    FIGURE("%-22s %d runs: %d files held at the signal, %d released; %d deaths inside a "
           "step, %d after the last; %d failures",
           what, f.runs, f.held, f.released, f.in_progress, f.after_end, f.failures);
    EXPECT_EQ(f.failures, 0);
}

TEST_F(ExitAnywhere, PidFiles) { exit_anywhere("pid files", kPid, 1000); }
TEST_F(ExitAnywhere, TemporaryFiles) { exit_anywhere("temporary files", kTmp, 1000); }
TEST_F(ExitAnywhere, Transactions) { exit_anywhere("transactions", kFta, 1000); }
TEST_F(ExitAnywhere, AllThreeAtOnce) { exit_anywhere("all three at once", kAll, 1000); }

} // namespace
