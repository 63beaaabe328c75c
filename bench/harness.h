// Shared pieces of the benchmark program: the scratch folder, the large text
// file the scanning cases read, and the tables that pair each of our
// functions with its C library peer.
#ifndef KAVREL_BENCH_HARNESS_H
#define KAVREL_BENCH_HARNESS_H

#include <benchmark/benchmark.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace kb {

// A folder of this run's own, made before the first case and removed with
// everything in it at the end.
const std::string &scratch();
std::string scratch_path(const std::string &name);
void make_scratch();
void remove_scratch();

// 100 MiB of text lines of mixed length, LF-terminated, ending with a line
// that holds kEndMarker alone. Written on first use, so a filtered run that
// skips the scanning cases never pays for it.
extern const char kEndMarker[];
const std::string &text_file();
std::size_t text_size();
// The same lines, 100 MiB again, each ended by LF, CR, CR LF or LF CR at
// random; mixed_content() counts its bytes that are none of CR and LF.
const std::string &mixed_file();
std::size_t mixed_size();
std::size_t mixed_content();

// Pairs ours with a peer for the ratio table. Names are "case/contestant",
// or a benchmark's own name for its time per iteration. goal 0: reported,
// no goal.
void compare(const std::string &label, const std::string &ours,
             const std::string &peer, double goal = 0);
// A growth row: the run's time per iteration divided by `entries`; with a
// base row, the cost it adds over the base per entry added. A row that names
// itself as its base is the base.
void growth(const std::string &label, const std::string &name, double entries,
            const std::string &base = "");

// One contestant of a case: `run` does the job once and answers whether it
// went right; `check`, when given, looks at the result once after the timed
// loop.
struct Contestant {
    std::string name;
    std::function<bool()> run;
    std::function<bool()> check = nullptr;
};

// Builds the contestants of one run; the set-up they need (streams, files,
// memory) lives in what their functions hold and goes with them. Reports a
// failure with state.SkipWithError and returns nothing.
using Maker = std::function<std::vector<Contestant>(benchmark::State &)>;

// Registers the case `name`. Each iteration runs every contestant once, the
// first of them taking turns, and times each by the wall clock, so that
// drift of the machine weighs on ours and the peers alike. Each one's time
// per iteration is reported as the counter of its name ("pspawn/ours" in the
// tables); the iteration's time is the sum. Three repetitions; the tables
// use the median.
benchmark::internal::Benchmark *contest(const std::string &name, Maker make);

// A case of ours alone (growth), timed by the wall clock, three repetitions.
inline benchmark::internal::Benchmark *repeated(benchmark::internal::Benchmark *b)
{
    return b->UseRealTime()
        ->Unit(benchmark::kMicrosecond)
        ->Repetitions(3)
        ->DisplayAggregatesOnly(true);
}

double now();

void register_scan();
void register_spawn();
void register_files();
void register_io();
void register_msg();
void register_growth();

// Prints the ratio and growth tables; installed as the display reporter.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    explicit RatioReporter(OutputOptions opts) : ConsoleReporter(opts) {}
    void ReportRuns(const std::vector<Run> &runs) override;
    void Finalize() override;
};

} // namespace kb

#endif
