// Timed transfers on pipes against the plain calls on the same pipes: one
// attempt's cost on a pipe large enough for the whole transfer; 4 MiB
// through a pipe that another process drains, where most attempts find the
// pipe full and the call waits for room; and the time from another
// process's write to the return of a reader that was waiting for it.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "harness.h"
#include "kavrel.h"

namespace {

class Pipe {
public:
    explicit Pipe(benchmark::State &state)
    {
        if (pipe(fd_) != 0) {
            fd_[0] = fd_[1] = -1;
            state.SkipWithError("pipe failed");
            return;
        }
        fcntl(fd_[1], F_SETPIPE_SZ, 1 << 20);
    }
    ~Pipe()
    {
        for (int fd : fd_)
            if (fd >= 0)
                close(fd);
    }
    Pipe(const Pipe &) = delete;
    Pipe &operator=(const Pipe &) = delete;
    bool ok() const { return fd_[0] >= 0; }
    int r() const { return fd_[0]; }
    int w() const { return fd_[1]; }

private:
    int fd_[2];
};

bool write_all(int fd, const char *p, std::size_t n)
{
    while (n > 0) {
        ssize_t k = write(fd, p, n);
        if (k <= 0)
            return false;
        p += k;
        n -= static_cast<std::size_t>(k);
    }
    return true;
}

bool read_all(int fd, char *p, std::size_t n)
{
    while (n > 0) {
        ssize_t k = read(fd, p, n);
        if (k <= 0)
            return false;
        p += k;
        n -= static_cast<std::size_t>(k);
    }
    return true;
}

// One call: the bytes go into the pipe and come out again; in the runs of
// ours exactly one of the two directions is ours.
std::vector<kb::Contestant> transfers(benchmark::State &state, std::size_t n)
{
    auto p = std::make_shared<Pipe>(state);
    if (!p->ok())
        return {};
    auto out = std::make_shared<std::vector<char>>(n, 'k');
    auto in = std::make_shared<std::vector<char>>(n);
    const int len = static_cast<int>(n);
    return {
        {"plain",
         [=] {
             return write_all(p->w(), out->data(), n) && read_all(p->r(), in->data(), n);
         }},
        {"bread",
         [=] {
             return write_all(p->w(), out->data(), n) && bread(p->r(), in->data(), n, 1) == len;
         }},
        {"bwrite",
         [=] {
             return bwrite(p->w(), out->data(), n, 1) == len && read_all(p->r(), in->data(), n);
         }},
    };
}

// A child process at the other end of a pipe, ended and reaped with the
// object.
class Child {
public:
    Child() = default;
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    ~Child()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            int status;
            waitpid(pid_, &status, 0);
        }
    }
    // Runs body in a child that ends with it; false when fork failed.
    template <typename F> bool start(F body)
    {
        pid_ = fork();
        if (pid_ == 0)
            _exit(body());
        return pid_ > 0;
    }

private:
    pid_t pid_ = -1;
};

constexpr std::size_t kDrained = 4 << 20;

// A default pipe (64 KiB) whose reader, another process, reads all the
// time, 64 KiB at a time, and answers one byte on `done` after each 4 MiB;
// the writer's job ends with that answer. Both write the same 4 MiB.
std::vector<kb::Contestant> drained(benchmark::State &state)
{
    struct Rig {
        Pipe data, done;
        Child reader;
        std::vector<char> bytes = std::vector<char>(kDrained, 'd');
        explicit Rig(benchmark::State &s) : data(s), done(s) {}
    };
    auto rig = std::make_shared<Rig>(state);
    if (!rig->data.ok() || !rig->done.ok())
        return {};
    fcntl(rig->data.w(), F_SETPIPE_SZ, 65536);
    const int r = rig->data.r(), ack = rig->done.w();
    if (!rig->reader.start([r, ack] {
            static char buf[65536];
            std::size_t got = 0;
            for (;;) {
                ssize_t n = read(r, buf, sizeof buf);
                if (n <= 0)
                    return 0;
                got += static_cast<std::size_t>(n);
                if (got == kDrained) {
                    got = 0;
                    if (write(ack, "k", 1) != 1)
                        return 1;
                }
            }
        })) {
        state.SkipWithError("fork failed");
        return {};
    }
    auto answered = [rig] {
        char c;
        return read(rig->done.r(), &c, 1) == 1;
    };
    return {
        {"write",
         [rig, answered] {
             return write_all(rig->data.w(), rig->bytes.data(), kDrained) && answered();
         }},
        {"bwrite",
         [rig, answered] {
             return bwrite(rig->data.w(), rig->bytes.data(), kDrained, 5) ==
                        static_cast<int>(kDrained) &&
                    answered();
         }},
    };
}

double mono()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The reader waits on an empty pipe, in nread or in a blocking read(2);
// another process, told to go, lets 300 us pass (the reader is waiting by
// then), notes the time in memory both share and writes one byte. Timed:
// from that note to the reader's return. Each iteration times both, the
// one that goes first taking turns.
void wakeup(benchmark::State &state)
{
    Pipe data(state), go(state);
    if (!data.ok() || !go.ok())
        return;
    void *shared = mmap(nullptr, sizeof(double), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) {
        state.SkipWithError("mmap failed");
        return;
    }
    volatile double *written = static_cast<volatile double *>(shared);
    Child writer;
    const int w = data.w(), g = go.r();
    if (!writer.start([w, g, written] {
            char c;
            while (read(g, &c, 1) == 1) {
                timespec pause = {0, 300000};
                nanosleep(&pause, nullptr);
                *written = mono();
                if (write(w, "x", 1) != 1)
                    return 1;
            }
            return 0;
        })) {
        state.SkipWithError("fork failed");
        munmap(shared, sizeof(double));
        return;
    }
    double total[2] = {0, 0};
    std::size_t turn = 0;
    for (auto _ : state) {
        double sum = 0;
        for (int j = 0; j < 2; j++) {
            int which = static_cast<int>((turn + j) % 2);
            char c;
            if (write(go.w(), "g", 1) != 1) {
                state.SkipWithError("the writer is gone");
                break;
            }
            bool ok = which == 0 ? nread(data.r(), &c, 1, 5) == 1 : read(data.r(), &c, 1) == 1;
            double t = mono() - *written;
            if (!ok) {
                state.SkipWithError(which == 0 ? "nread failed" : "read failed");
                break;
            }
            total[which] += t;
            sum += t;
        }
        if (state.error_occurred())
            break;
        turn++;
        state.SetIterationTime(sum);
    }
    munmap(shared, sizeof(double));
    if (state.error_occurred())
        return;
    state.counters["nread"] = benchmark::Counter(total[0], benchmark::Counter::kAvgIterations);
    state.counters["read"] = benchmark::Counter(total[1], benchmark::Counter::kAvgIterations);
}

} // namespace

namespace kb {

void register_io()
{
    for (std::size_t n : {std::size_t{64}, std::size_t{64 * 1024}}) {
        std::string name = n == 64 ? "pipe64" : "pipe64K";
        contest(name, [n](benchmark::State &state) { return transfers(state, n); })
            ->MinTime(0.5);
        for (const char *fn : {"bread", "bwrite"})
            compare(std::string(fn) + " " + (n == 64 ? "64 B" : "64 KiB") +
                        " on a pipe, vs read/write loop (difference: cost per attempt)",
                    name + "/" + fn, name + "/plain");
    }
    contest("drained4M", drained)->MinTime(1.0);
    compare("bwrite 4 MiB to a pipe another process drains, vs write(2) loop", "drained4M/bwrite",
            "drained4M/write", 1.5);
    benchmark::RegisterBenchmark("wakeup", wakeup)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond)
        ->MinTime(0.5)
        ->Repetitions(3)
        ->DisplayAggregatesOnly(true);
    compare("another process's write -> return of nread waiting on the pipe, vs blocking read(2)",
            "wakeup/nread", "wakeup/read", 1.5);
}

} // namespace kb
