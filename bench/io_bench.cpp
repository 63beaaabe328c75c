// Timed transfers on a pipe against plain read and write loops. The pipe is
// large enough for the biggest transfer, so each call of ours makes exactly
// one attempt and the difference to the peer is the cost of that attempt.
#include <fcntl.h>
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
}

} // namespace kb
