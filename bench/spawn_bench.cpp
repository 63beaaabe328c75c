// Starting /bin/true and reaping it: pspawn against fork+execvp and
// posix_spawnp, from a small parent and from one holding 512 MiB of touched
// memory, whose page tables fork has to copy.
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
// each run and let go after it.
struct Big {
    static constexpr std::size_t kSize = 512u << 20;
    void *p = MAP_FAILED;
    ~Big()
    {
        if (p != MAP_FAILED)
            munmap(p, kSize);
    }
};

std::vector<kb::Contestant> big_spawners(benchmark::State &state)
{
    auto big = std::make_shared<Big>();
    big->p = mmap(nullptr, Big::kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1,
                  0);
    if (big->p == MAP_FAILED) {
        state.SkipWithError("cannot map 512 MiB");
        return {};
    }
    madvise(big->p, Big::kSize, MADV_NOHUGEPAGE);
    memset(big->p, 0x5a, Big::kSize);
    std::vector<kb::Contestant> cs = spawners();
    for (kb::Contestant &c : cs)
        c.run = [big, run = c.run] { return run(); };
    return cs;
}

} // namespace

namespace kb {

void register_spawn()
{
    contest("pspawn", [](benchmark::State &) { return spawners(); })->MinTime(1.0);
    compare("pspawn /bin/true + waitpid, vs fork+execvp", "pspawn/ours",
            "pspawn/fork+execvp", 1.1);
    compare("pspawn /bin/true + waitpid, vs posix_spawnp", "pspawn/ours",
            "pspawn/posix_spawnp");

    contest("pspawn512", big_spawners)->MinTime(0.5);
    compare("pspawn, parent holds 512 MiB, vs fork+execvp", "pspawn512/ours",
            "pspawn512/fork+execvp");
    compare("pspawn, parent holds 512 MiB, vs posix_spawnp", "pspawn512/ours",
            "pspawn512/posix_spawnp");
    compare("pspawn, 512 MiB parent against small parent", "pspawn512/ours", "pspawn/ours");
    compare("fork+execvp, 512 MiB parent against small parent", "pspawn512/fork+execvp",
            "pspawn/fork+execvp");
    compare("posix_spawnp, 512 MiB parent against small parent", "pspawn512/posix_spawnp",
            "pspawn/posix_spawnp");
}

} // namespace kb
