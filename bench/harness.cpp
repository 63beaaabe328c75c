// The benchmark harness behind harness.h: the scratch folder, the scanning
// cases' text file, the timing of each contestant and the ratio tables.
#include "harness.h"

#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

namespace kb {
namespace {

// Empty means that no folder exists; remove_scratch relies on this.
std::string scratch_dir;
// The two big files are the things worth removing when the run is cut short.
char doomed[2][4096];

// Calls only unlink, signal and raise, which POSIX allows in a handler; a walk through the whole
// folder would not be.
void on_signal(int sig)
{
    for (const char *path : doomed)
        if (path[0] != '\0')
            unlink(path);
    // With the default action back, raise ends the process by the same signal, so the parent sees
    // the true cause instead of a normal exit.
    signal(sig, SIG_DFL);
    raise(sig);
}

// Callback for nftw. It returns 0 even when remove fails, because another value would stop the
// walk and leave the rest behind.
int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    remove(path);
    return 0;
}

// ours and peer are keys into seconds; a goal of 0 means that the ratio is only reported.
struct Row {
    std::string label, ours, peer;
    double goal;
};
struct Growth {
    std::string label, name;
    double entries;
    std::string base; // a row whose cost is taken off first, or empty
};

std::vector<Row> rows;
std::vector<Growth> growths;
// Seconds per iteration by benchmark name, and each contestant's seconds
// per call by "benchmark/contestant": the median of the repetitions when
// there are several, else the single run.
std::map<std::string, double> seconds;
// True once a median is stored for the name, so that a single run reported later does not replace
// it.
std::map<std::string, bool> have_median;

// Mixed lengths: mostly short lines, a quarter medium, a few long ones and
// some longer than the 4 KiB line buffers, which come back in pieces.
std::size_t line_length(std::uint32_t &r)
{
    // A xorshift step: r is the caller's state and must not be 0, which would stay 0 for good. The
    // class comes from p and the length from v: p = 720 and v = 1000 give 80 + 1000 % 321 = 117
    // bytes.
    r ^= r << 13;
    r ^= r >> 17;
    r ^= r << 5;
    std::uint32_t p = r % 1000;
    std::uint32_t v = r >> 10;
    if (p < 700)
        return v % 81;
    if (p < 950)
        return 80 + v % 321;
    if (p < 990)
        return 400 + v % 2601;
    return 3000 + v % 6001;
}

// The two texts share their lines; the mixed one ends each with LF, CR,
// CR LF or LF CR picked at random, so that every kind of ending occurs
// about as often and none at a fixed rhythm. An LF ending followed
// by an empty CR line reads as one LF CR ending, and so on: the content
// bytes, not the count of lines, are what a reader's result is checked by.
struct Written {
    // size counts all bytes of the file, content those outside the line endings.
    std::size_t size = 0, content = 0;
};

// Cuts lines out of a random pool until only the marker line fits. The last line is shortened to
// fill the target, so the LF text is exactly 104857600 bytes; the mixed one can end a byte short,
// when one byte is left and a two-byte ending is drawn.
Written write_text(const std::string &path, bool mixed)
{
    constexpr std::size_t kTarget = 100u << 20;
    static const char alphabet[] =
        "abcdefghijklmnopqrstuvwxyz      abcdefghijklmnopqrstuvwxyz"
        "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789,.;:-_()[]{}<>/=+*'\"!?#&@";
    static const char *const endings[] = {"\n", "\r", "\r\n", "\n\r"};
    std::vector<char> pool(1 << 16);
    std::uint32_t r = 0x2545f491u;
    for (char &c : pool) {
        r = r * 1103515245u + 12345u;
        // The upper bits are used because the low bits of such a generator repeat with short
        // periods; the - 1 leaves out the string's null.
        c = alphabet[(r >> 16) % (sizeof alphabet - 1)];
    }
    FILE *f = fopen(path.c_str(), "w");
    if (f == nullptr)
        throw std::runtime_error("cannot create " + path);
    std::uint32_t x = 0x9e3779b9u;
    // Endings draw from a generator of their own. Taking them from x would change the line
    // lengths, and the two texts would no longer share their lines.
    std::uint32_t e = 0x6b43a9b5u;
    Written w;
    const std::size_t tail = strlen(kEndMarker) + 1;
    for (;;) {
        const char *end = "\n";
        if (mixed) {
            e = e * 1664525u + 1013904223u;
            end = endings[e >> 30];
        }
        const std::size_t el = strlen(end);
        if (w.size + el + tail > kTarget)
            break;
        std::size_t n = line_length(x);
        // The check above guarantees that this unsigned subtraction does not go below zero.
        if (w.size + n + el + tail > kTarget)
            n = kTarget - w.size - el - tail;
        // n is at most 9000, so the divisor stays positive and the slice ends inside the pool.
        std::size_t at = (x >> 3) % (pool.size() - n);
        fwrite(pool.data() + at, 1, n, f);
        fputs(end, f);
        w.size += n + el;
        w.content += n;
    }
    fputs(kEndMarker, f);
    fputc('\n', f);
    w.size += tail;
    w.content += tail - 1;
    if (fclose(f) != 0)
        throw std::runtime_error("cannot write " + path);
    return w;
}

// Expects a value of 0 or more: a negative one would always fall into the nanosecond branch, which
// is why show_delta passes the magnitude and adds the sign itself.
std::string show(double s)
{
    char buf[32];
    if (s < 1e-6)
        snprintf(buf, sizeof buf, "%.0f ns", s * 1e9);
    else if (s < 1e-3)
        snprintf(buf, sizeof buf, "%.2f us", s * 1e6);
    else if (s < 1)
        snprintf(buf, sizeof buf, "%.2f ms", s * 1e3);
    else
        snprintf(buf, sizeof buf, "%.3f s", s);
    return buf;
}

std::string show_delta(double s)
{
    char buf[40];
    snprintf(buf, sizeof buf, "%c%s", s < 0 ? '-' : '+', show(s < 0 ? -s : s).c_str());
    return buf;
}

// Returns false and leaves s alone when the benchmark gave no result, for example because a filter
// skipped it or it failed.
bool lookup(const std::string &name, double &s)
{
    auto it = seconds.find(name);
    if (it == seconds.end())
        return false;
    s = it->second;
    return true;
}

} // namespace

const char kEndMarker[] = "KAVREL-BENCH-END-OF-TEXT";

const std::string &scratch() { return scratch_dir; }

std::string scratch_path(const std::string &name) { return scratch_dir + "/" + name; }

// Must run before scratch_path is used: with scratch_dir still empty, "kb.pid" would become
// "/kb.pid" in the root folder.
void make_scratch()
{
    const char *base = getenv("KAVREL_BENCH_DIR");
    std::string tmpl = std::string(base && *base ? base : KAVREL_BENCH_SCRATCH) +
                       "/scratch.XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs a writable, null-terminated copy.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr)
        throw std::runtime_error("cannot make a scratch folder from " + tmpl);
    scratch_dir = buf.data();
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    signal(SIGHUP, on_signal);
}

void remove_scratch()
{
    if (scratch_dir.empty())
        return;
    // FTW_DEPTH visits a folder after its contents, since remove takes only empty folders;
    // FTW_PHYS keeps the walk from following symbolic links out of the scratch folder.
    nftw(scratch_dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    for (char *path : doomed)
        path[0] = '\0';
    scratch_dir.clear();
}

namespace {

struct Text {
    const char *name;
    bool mixed;
    std::string path;
    Written w;
};

Text texts[] = {{"text", false, {}, {}}, {"mixed", true, {}, {}}};

// Writes text i on first use; an empty path means not yet written. The index also selects the slot
// in doomed.
const Text &text(int i)
{
    Text &t = texts[i];
    if (t.path.empty()) {
        std::string path = scratch_path(t.name);
        // Set before the writing starts, so that a signal in the middle of it removes the partial
        // file. t.path is set only afterwards: if write_text throws, the next call tries again.
        snprintf(doomed[i], sizeof doomed[i], "%s", path.c_str());
        t.w = write_text(path, t.mixed);
        t.path = path;
    }
    return t;
}

} // namespace

// Each of these five accessors may write 100 MiB on its first call, the sizes included, so call
// them in the set-up and not in timed code.
const std::string &text_file() { return text(0).path; }
std::size_t text_size() { return text(0).w.size; }
const std::string &mixed_file() { return text(1).path; }
std::size_t mixed_size() { return text(1).w.size; }
std::size_t mixed_content() { return text(1).w.content; }

void compare(const std::string &label, const std::string &ours, const std::string &peer,
             double goal)
{
    rows.push_back({label, ours, peer, goal});
}

void growth(const std::string &label, const std::string &name, double entries,
            const std::string &base)
{
    growths.push_back({label, name, entries, base});
}

// The monotonic clock does not jump when the system time is set, so differences stay meaningful.
double now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

benchmark::internal::Benchmark *contest(const std::string &name, Maker make)
{
    // The first contestant moves on by one with every iteration, across
    // the repetitions too.
    auto turn = std::make_shared<std::size_t>(0);
    // The library calls this body several times, to find the iteration count and for each
    // repetition. Set-up and totals start afresh each time; only turn carries over.
    auto body = [make, turn](benchmark::State &state) {
        std::vector<Contestant> cs = make(state);
        if (cs.empty()) {
            if (!state.error_occurred())
                state.SkipWithError("the case has nothing to run");
            return;
        }
        const std::size_t n = cs.size();
        std::vector<double> total(n, 0.0);
        for (auto _ : state) {
            double sum = 0;
            bool ok = true;
            for (std::size_t j = 0; j < n && ok; j++) {
                // With two contestants and *turn at 5, the order is 1, then 0; the next iteration
                // runs 0 first.
                std::size_t i = (*turn + j) % n;
                double t0 = now();
                ok = cs[i].run();
                double t = now() - t0;
                total[i] += t;
                sum += t;
                if (!ok)
                    state.SkipWithError((cs[i].name + " failed").c_str());
            }
            if (!ok)
                break;
            ++*turn;
            state.SetIterationTime(sum);
        }
        if (state.error_occurred())
            return;
        for (std::size_t i = 0; i < n; i++) {
            if (cs[i].check && !cs[i].check()) {
                state.SkipWithError((cs[i].name + " gave a wrong result").c_str());
                return;
            }
            // kAvgIterations divides by the iteration count: a total of 0.6 s over 300 iterations
            // is reported as 0.002 s per call.
            state.counters[cs[i].name] =
                benchmark::Counter(total[i], benchmark::Counter::kAvgIterations);
        }
    };
    return benchmark::RegisterBenchmark(name.c_str(), body)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond)
        ->Repetitions(3)
        ->DisplayAggregatesOnly(true);
}

void RatioReporter::ReportRuns(const std::vector<Run> &runs)
{
    for (const Run &r : runs) {
        if (r.error_occurred || r.iterations == 0)
            continue;
        // The name as registered, without suffixes such as the minimum time, so that it matches
        // the names given to compare and growth.
        const std::string &name = r.run_name.function_name;
        bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
        // Of the aggregates only the median passes; a single run passes unless a median is already
        // there.
        if (r.run_type == Run::RT_Aggregate ? !median : have_median[name])
            continue;
        have_median[name] = median;
        seconds[name] = r.real_accumulated_time / static_cast<double>(r.iterations);
        for (const auto &c : r.counters)
            seconds[name + "/" + c.first] = c.second.value;
    }
    ConsoleReporter::ReportRuns(runs);
}

void RatioReporter::Finalize()
{
    ConsoleReporter::Finalize();
    std::string text = "\nOurs against the peer (wall time per call, interleaved, median of 3 runs)\n\n"
                       "| case | ours | peer | ours - peer | ratio | goal | met? |\n"
                       "|---|---:|---:|---:|---:|---:|:---:|\n";
    char line[512];
    for (const Row &row : rows) {
        double a, b;
        if (!lookup(row.ours, a) || !lookup(row.peer, b))
            continue;
        double ratio = a / b;
        // Two decimals where the goal has them (0.95, 1.05), else one.
        char goal[32];
        snprintf(goal, sizeof goal, row.goal > 0 ? "<= %.2f" : "report", row.goal);
        std::size_t gl = strlen(goal);
        // A goal of 1.2 prints as "<= 1.20" and loses its last zero; "<= 0.95" stays.
        if (row.goal > 0 && goal[gl - 1] == '0')
            goal[gl - 1] = '\0';
        // Compares the unrounded ratio: 1.204 against a goal of 1.2 prints as 1.20 and still
        // misses it.
        const char *met = row.goal > 0 ? (ratio <= row.goal ? "yes" : "**no**") : "-";
        snprintf(line, sizeof line, "| %s | %s | %s | %s | %.2f | %s | %s |\n",
                 row.label.c_str(), show(a).c_str(), show(b).c_str(),
                 show_delta(a - b).c_str(), ratio, goal, met);
        text += line;
    }
    bool header = false;
    for (const Growth &g : growths) {
        double s, base = 0, base_entries = 0;
        if (!lookup(g.name, s))
            continue;
        if (!g.base.empty()) {
            if (!lookup(g.base, base))
                continue;
            // The base's entry count stands in its own growth row, so that row has to be
            // registered too.
            for (const Growth &other : growths)
                if (other.name == g.base)
                    base_entries = other.entries;
        }
        if (!header) {
            text += "\nGrowth (wall time per iteration, median of 3 runs)\n\n"
                    "| case | per iteration | per entry |\n"
                    "|---|---:|---:|\n";
            header = true;
        }
        // Without a base, the time is divided by the entries. With one, 1.9 us at 100 entries over
        // 1.0 us at 10 gives 0.9 us / 90 = +10 ns each. The base row itself shows a dash, as its
        // formula would divide 0 by 0.
        std::string per = g.base.empty()   ? show(s / g.entries)
                          : g.base == g.name ? std::string("-")
                                             : show_delta((s - base) / (g.entries - base_entries));
        snprintf(line, sizeof line, "| %s | %s | %s |\n", g.label.c_str(), show(s).c_str(),
                 per.c_str());
        text += line;
    }
    GetOutputStream() << text << std::flush;
}

} // namespace kb
