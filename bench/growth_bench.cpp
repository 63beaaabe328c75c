// How costs grow with the registries: tmpnclr with many files registered,
// and the cleanup stack filled with 100,000 handlers and run.
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "harness.h"
#include "kavrel.h"

namespace {

// The registry is searched newest first and entries are never freed, so the
// dearest release is that of the oldest file. Each iteration makes a file
// whose entry lies behind all `held` ones (new entries go to the head, and a
// new file takes the first free entry from the head) and times its release.
void tmpnclr_held(benchmark::State &state, int held)
{
    const std::string &dir = kb::scratch();
    const std::size_t room = dir.size() + 16;
    std::vector<std::vector<char>> paths;
    for (int i = 0; i < held; i++) {
        paths.emplace_back(room);
        int fd = tmpnfd(dir.c_str(), "held", paths.back().data(), 0600);
        if (fd < 0) {
            paths.pop_back();
            state.SkipWithError("tmpnfd failed");
            break;
        }
        close(fd);
    }
    std::vector<char> path(room);
    for (auto _ : state) {
        if (!paths.empty() && static_cast<int>(paths.size()) != held)
            break;
        int fd = tmpnfd(dir.c_str(), "kb", path.data(), 0600);
        if (fd < 0) {
            state.SkipWithError("tmpnfd failed");
            break;
        }
        close(fd);
        double t0 = kb::now();
        int rc = tmpnclr(path.data(), 0);
        state.SetIterationTime(kb::now() - t0);
        unlink(path.data());
        if (rc != 0) {
            state.SkipWithError("tmpnclr failed");
            break;
        }
    }
    for (auto &p : paths)
        tmpnclr(p.data(), TMPN_UNLINK);
}

void noop(intptr_t) {}

void cleanup_fill(benchmark::State &state, int n)
{
    for (auto _ : state) {
        for (int i = 0; i < n; i++)
            if (_addcleanup(noop, i) < 0) {
                state.SkipWithError("_addcleanup failed");
                break;
            }
        _docleanup();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * n);
}

} // namespace

namespace kb {

void register_growth()
{
    std::string base;
    for (int held : {10, 100, 1000}) {
        std::string name = "tmpnclr/held/" + std::to_string(held);
        benchmark::RegisterBenchmark(name.c_str(), tmpnclr_held, held)
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond)
            ->Iterations(2000)
            ->Repetitions(3)
            ->DisplayAggregatesOnly(true);
        std::string label = "tmpnclr(path, 0) of the oldest of " + std::to_string(held + 1) +
                            " registered files";
        if (base.empty())
            base = name;
        else
            label += " (per entry: added per file over 11)";
        growth(label, name, held, base);
    }
    // Runs late: _docleanup also runs the registries' own handlers, which
    // find nothing left to remove by then.
    for (int n : {1000, 10000, 100000}) {
        std::string name = "cleanup/" + std::to_string(n);
        repeated(benchmark::RegisterBenchmark(name.c_str(), cleanup_fill, n))->MinTime(0.2);
        growth("_addcleanup x " + std::to_string(n) + " then _docleanup", name, n);
    }
}

} // namespace kb
