// Starting /bin/true and reaping it: pspawn against fork+execvp and
// posix_spawnp, from a small parent and from one holding 512 MiB or 1 GiB
// of touched memory, whose page tables fork has to copy.
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>

#include "harness.h"
#include "kavrel.h"

extern char **environ;

namespace {

char *const kArgv[] = {const_cast<char *>("true"), nullptr};

bool reaped(pid_t pid)
{
    int status;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

bool spawn_ours()
{
    pproc rec;
    if (pspawn(&rec, 0, "/bin/true", "true", static_cast<char *>(nullptr)) != 0)
        return false;
    return reaped(rec.pid);
}

bool spawn_fork()
{
    pid_t pid = fork();
    if (pid == 0) {
        execvp("/bin/true", kArgv);
        _exit(127);
    }
    return reaped(pid);
}

bool spawn_posix()
{
    pid_t pid = -1;
    if (posix_spawnp(&pid, "/bin/true", nullptr, nullptr, kArgv, environ) != 0)
        return false;
    return reaped(pid);
}

std::vector<kb::Contestant> spawners()
{
    return {{"ours", spawn_ours}, {"fork+execvp", spawn_fork}, {"posix_spawnp", spawn_posix}};
}

// Small pages on purpose, as most large heaps have them: every one is a page
// table entry that fork copies. Mapped and touched before the timed loop of
// each run and let go after it, so only one big parent exists at a time.
struct Big {
    std::size_t size;
    void *p = MAP_FAILED;
    explicit Big(std::size_t n) : size(n) {}
    ~Big()
    {
        if (p != MAP_FAILED)
            munmap(p, size);
    }
};

std::vector<kb::Contestant> big_spawners(benchmark::State &state, std::size_t size)
{
    auto big = std::make_shared<Big>(size);
    big->p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (big->p == MAP_FAILED) {
        state.SkipWithError("cannot map the parent's memory");
        return {};
    }
    madvise(big->p, size, MADV_NOHUGEPAGE);
    // The kernel fills the page tables in one call where it can, which is
    // far quicker here than a fault per page; the memset that follows then
    // writes every page either way.
    madvise(big->p, size, MADV_POPULATE_WRITE);
    memset(big->p, 0x5a, size);
    std::vector<kb::Contestant> cs = spawners();
    for (kb::Contestant &c : cs)
        c.run = [big, run = c.run] { return run(); };
    return cs;
}

// The cases from a big parent: ours against both peers, and each
// contestant against its own cost from the small parent.
void register_big(const std::string &name, const std::string &held, std::size_t size)
{
    kb::contest(name, [size](benchmark::State &state) { return big_spawners(state, size); })
        ->MinTime(0.5);
    const std::string ours = name + "/ours";
    kb::compare("pspawn, parent holds " + held + ", vs fork+execvp", ours, name + "/fork+execvp");
    kb::compare("pspawn, parent holds " + held + ", vs posix_spawnp", ours,
                name + "/posix_spawnp", 1.1);
    kb::compare("pspawn, " + held + " parent against small parent", ours, "pspawn/ours", 1.5);
    kb::compare("fork+execvp, " + held + " parent against small parent", name + "/fork+execvp",
                "pspawn/fork+execvp");
    kb::compare("posix_spawnp, " + held + " parent against small parent",
                name + "/posix_spawnp", "pspawn/posix_spawnp");
}

} // namespace

namespace kb {

void register_spawn()
{
    contest("pspawn", [](benchmark::State &) { return spawners(); })->MinTime(1.0);
    compare("pspawn /bin/true + waitpid, vs fork+execvp", "pspawn/ours",
            "pspawn/fork+execvp", 1.0);
    compare("pspawn /bin/true + waitpid, vs posix_spawnp", "pspawn/ours",
            "pspawn/posix_spawnp", 0.95);

    register_big("pspawn512", "512 MiB", std::size_t{512} << 20);
    register_big("pspawn1g", "1 GiB", std::size_t{1} << 30);
}

} // namespace kb
