// Allocation failure at every allocation along the paths that create pid
// files, transactions, temporary files and spawned children, and along the
// growth of the cleanup stack: each failure is ENOMEM with nothing left
// behind, the next call works, and the registries still remove at exit
// exactly what the process holds.
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <vector>

#include "failmalloc.h"
#include "faults.h"

namespace {

namespace fm = kt::failmalloc;

class AllocFaults : public kt::Clean {};

void noop(intptr_t) {}
void noop_atexit() {}

// Fills the C library's table of exit handlers up to the last slot of a
// block (32 slots each), so that the next registration must allocate.
int fill_atexit()
{
    for (int i = 0; i < 256; i++) {
        fm::count_only();
        int rc = atexit(noop_atexit);
        unsigned long allocated = fm::calls();
        fm::off();
        CHECK(rc == 0);
        if (allocated > 0) {
            for (int j = 0; j < 31; j++)
                CHECK(atexit(noop_atexit) == 0);
            return 0;
        }
    }
    fprintf(stderr, "the table of exit handlers never grew\n");
    return 1;
}

// Fills the cleanup stack to a power of two, so that the next entry makes it
// grow.
int fill_stack(int entries)
{
    for (int i = 0; i < entries; i++)
        CHECK(_addcleanup(noop, i) == i);
    return 0;
}

struct Ctx {
    std::string dir, target, prefix;
    // Files that must still be there once the child has exited, with their
    // content: the ones it released, and those it never held.
    std::map<std::string, std::string> survivors;
    ftaent *tx = nullptr, *side = nullptr;
    int fd = -1;
    int index = -1;
    char buf[PATH_MAX] = "";
    pproc rec{};
    std::string path(const std::string &name) const { return dir + "/" + name; }
    int keep(const std::string &name)
    {
        survivors[name] = kt::read_file(path(name));
        return 0;
    }
};

struct Row {
    const char *name;
    // The allocations the path must reach: at least min, at most max.
    unsigned min_faults, max_faults;
    // Runs before anything fails; 0 when the stage is set.
    std::function<int(Ctx &)> prepare;
    // The call under test: true when it succeeded.
    std::function<bool(Ctx &)> call;
    // After the call succeeded: releases what it should and notes what must
    // survive the exit. 0 when all is well.
    std::function<int(Ctx &)> after;
    // A file that must be left unlocked by a failure.
    const char *lockfile = nullptr;
};

int nothing(Ctx &) { return 0; }

bool wait_child_gone()
{
    int status;
    return waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

// One child: the stage, the n-th allocation of the call failing, the checks,
// the call again, and an exit through the C library's exit processing.
// Ends with 0 when the n-th allocation failed, 2 when the call made fewer
// than n allocations, 1 on a failed check; the files that must survive go
// to `rep` as name, content pairs.
int one_run(const Row &row, Ctx &c, unsigned long n, int rep)
{
    CHECK(row.prepare(c) == 0);
    std::set<int> fds = kt::open_fds();
    sigset_t mask = kt::current_mask();
    mode_t um = umask(022);
    umask(um);
    auto files = ft::listing(c.dir);

    // Only the call may allocate while the counter is armed: the stage and
    // every check stay outside.
    fm::arm(n);
    errno = 0;
    bool ok = row.call(c);
    int err = errno;
    bool faulted = fm::reached();
    fm::off();

    if (faulted) {
        if (ok) {
            fprintf(stderr, "%s: succeeded although allocation %lu failed\n", row.name, n);
            return 1;
        }
        errno = err;
        CHECK(err == ENOMEM);
        CHECK(kt::open_fds() == fds);
        CHECK(kt::same_mask(kt::current_mask(), mask));
        mode_t now = umask(022);
        umask(now);
        CHECK(now == um);
        if (ft::listing(c.dir) != files) {
            fprintf(stderr, "%s: allocation %lu: the folder held%s, now%s\n", row.name, n,
                    ft::show(files).c_str(), ft::show(ft::listing(c.dir)).c_str());
            return 1;
        }
        if (row.lockfile != nullptr)
            CHECK(ft::lockable_elsewhere(c.path(row.lockfile)));
        CHECK(wait_child_gone());
        errno = 0;
        ok = row.call(c);
    }
    CHECK(ok);
    CHECK(row.after(c) == 0);
    for (auto &[name, content] : c.survivors) {
        std::string line = name + '\0' + content + '\0';
        CHECK(write(rep, line.data(), line.size()) == (ssize_t)line.size());
    }
    close(rep);
    // The registries' handlers run from here, through the C library.
    exit(faulted ? 0 : 2);
}

std::map<std::string, std::string> parse(const std::string &s)
{
    std::map<std::string, std::string> m;
    size_t at = 0;
    while (at < s.size()) {
        size_t a = s.find('\0', at);
        size_t b = s.find('\0', a + 1);
        m[s.substr(at, a - at)] = s.substr(a + 1, b - a - 1);
        at = b + 1;
    }
    return m;
}

// Sweeps n = 1, 2, ... until the call needs fewer than n allocations.
// Returns the number of failures injected.
unsigned sweep(const Row &row, const std::string &dir, int &failures)
{
    unsigned faults = 0;
    for (unsigned long n = 1; n < 100; n++) {
        ft::clear(dir);
        kt::Pipe rep;
        int status = kt::forked([&] {
            rep.close_r();
            // An exception must not carry the child back into the test
            // program's own flow.
            try {
                Ctx c;
                c.dir = dir;
                c.target = dir + "/target";
                return one_run(row, c, n, rep.w);
            } catch (...) {
                fprintf(stderr, "%s: exception in the child\n", row.name);
                _exit(1);
            }
        });
        rep.close_w();
        auto expected = parse(kt::read_all(rep.r));
        auto left = ft::listing(dir);
        int code = kt::code(status);
        if ((code != 0 && code != 2) || left != expected) {
            failures++;
            ADD_FAILURE() << row.name << ", allocation " << n << " failing: status " << code
                          << "; left" << ft::show(left) << ", expected" << ft::show(expected);
            break;
        }
        if (code == 2)
            break;
        faults++;
    }
    EXPECT_GE(faults, row.min_faults) << row.name;
    EXPECT_LE(faults, row.max_faults) << row.name;
    return faults;
}

void run_rows(const char *family, const std::vector<Row> &rows)
{
    if (!fm::available)
        GTEST_SKIP() << "the sanitizer's allocator cannot be made to fail";
    kt::ScratchDir dir;
    unsigned total = 0;
    int failures = 0;
    for (const Row &row : rows) {
        unsigned faults = sweep(row, dir.path(), failures);
        total += faults;
        FIGURE("%-58s %u allocations failed", row.name, faults);
    }
    FIGURE("%s: %zu paths, %u allocation failures injected, %d failed checks", family,
           rows.size(), total, failures);
}

// ---------------------------------------------------------------------------

bool create(Ctx &c) { return pidflock(c.target.c_str(), PIDF_CREATE) == 0; }

// The file is held at exit, so the exit handler must remove it; a second
// file made and released now must stay.
int hold_and_release_another(Ctx &c)
{
    CHECK(kt::read_file(c.target) == kt::pid_record(getpid()));
    std::string other = c.path("released.pid");
    CHECK(pidflock(other.c_str(), PIDF_CREATE) == 0);
    CHECK(pidflock(other.c_str(), PIDF_DETACH) == 0);
    return c.keep("released.pid");
}

TEST_F(AllocFaults, PidFiles)
{
    const pid_t dead = kt::dead_pid();
    run_rows("pid files",
             {
                 {"pidflock create, first call of the process", 1, 2, nothing, create,
                  hold_and_release_another, "target"},
                 {"pidflock create, cleanup stack full (it must grow)", 2, 2,
                  [](Ctx &) { return fill_stack(256); }, create, hold_and_release_another,
                  "target"},
                 {"pidflock create, table of exit handlers full", 2, 2,
                  [](Ctx &) { return fill_atexit(); }, create, hold_and_release_another, "target"},
                 {"pidflock create over a stale file, released entry too short", 1, 1,
                  [dead](Ctx &c) {
                      std::string a = c.path("a");
                      CHECK(pidflock(a.c_str(), PIDF_CREATE) == 0);
                      CHECK(pidflock(a.c_str(), PIDF_DETACH) == 0);
                      kt::write_file(c.target, kt::pid_record(dead));
                      return c.keep("a");
                  },
                  create, hold_and_release_another, "target"},
                 {"pidflock create, released entry reused", 0, 0,
                  [](Ctx &c) {
                      std::string longer = c.path("a-longer-name-than-the-target");
                      CHECK(pidflock(longer.c_str(), PIDF_CREATE) == 0);
                      CHECK(pidflock(longer.c_str(), PIDF_REMOVE) == 0);
                      return 0;
                  },
                  create, hold_and_release_another, "target"},
                 {"pidflock take-over from a live holder", 1, 1,
                  [](Ctx &c) {
                      kt::write_file(c.target, kt::pid_record(getppid()));
                      return 0;
                  },
                  [](Ctx &c) {
                      return pidflock(c.target.c_str(), PIDF_TAKEOVER, (int)getppid()) == 0;
                  },
                  hold_and_release_another, "target"},
             });
}

// ---------------------------------------------------------------------------

bool open_tx(Ctx &c) { return (c.tx = openfta(c.target.c_str())) != nullptr; }

int write_all(int fd, const std::string &s)
{
    CHECK(write(fd, s.data(), s.size()) == (ssize_t)s.size());
    return 0;
}

// The transaction stays open at exit: the target keeps its old content and
// the transaction file goes. A side transaction, if open, commits now.
int leave_open(Ctx &c)
{
    CHECK(write_all(c.tx->ftafd, "new\n") == 0);
    if (c.side != nullptr) {
        CHECK(write_all(c.side->ftafd, "side, new\n") == 0);
        CHECK(closefta(c.side, FTA_COMMIT) == 0);
        CHECK(kt::read_file(c.path("side")) == "side, new\n");
        CHECK(c.keep("side") == 0);
    }
    return c.keep("target");
}

int old_target(Ctx &c)
{
    kt::write_file(c.target, "old\n");
    return 0;
}

TEST_F(AllocFaults, Transactions)
{
    run_rows("transactions",
             {
                 {"openfta, first call of the process", 1, 2, old_target, open_tx, leave_open,
                  "target"},
                 {"openfta, cleanup stack full (it must grow)", 2, 2,
                  [](Ctx &c) { return fill_stack(256) + old_target(c); }, open_tx, leave_open,
                  "target"},
                 {"openfta, table of exit handlers full", 2, 2,
                  [](Ctx &c) { return fill_atexit() + old_target(c); }, open_tx, leave_open,
                  "target"},
                 {"openfta beside another open transaction", 1, 1,
                  [](Ctx &c) {
                      kt::write_file(c.path("side"), "side, old\n");
                      CHECK((c.side = openfta(c.path("side").c_str())) != nullptr);
                      return old_target(c);
                  },
                  open_tx, leave_open, "target"},
             });
}

// ---------------------------------------------------------------------------

bool named_tmp(Ctx &c)
{
    return (c.fd = tmpnfd(c.dir.c_str(), "job", c.buf, 0640)) >= 0;
}

// The file is held at exit and must go; one made and released now stays.
int hold_tmp_and_release_another(Ctx &c)
{
    struct stat st;
    CHECK(fstat(c.fd, &st) == 0 && (st.st_mode & 0777) == 0640);
    close(c.fd);
    char other[PATH_MAX];
    int fd = tmpnfd(c.dir.c_str(), "kept", other, 0600);
    CHECK(fd >= 0);
    close(fd);
    CHECK(tmpnclr(other, 0) == 0);
    return c.keep(strrchr(other, '/') + 1);
}

TEST_F(AllocFaults, TemporaryFiles)
{
    run_rows("temporary files",
             {
                 {"tmpnfd named, first call of the process", 1, 2, nothing, named_tmp,
                  hold_tmp_and_release_another},
                 {"tmpnfd named, cleanup stack full (it must grow)", 2, 2,
                  [](Ctx &) { return fill_stack(256); }, named_tmp, hold_tmp_and_release_another},
                 {"tmpnfd named, table of exit handlers full", 2, 2,
                  [](Ctx &) { return fill_atexit(); }, named_tmp, hold_tmp_and_release_another},
                 {"tmpnfd named, released entry too short", 1, 1,
                  [](Ctx &c) {
                      char small[PATH_MAX];
                      int fd = tmpnfd(c.dir.c_str(), "s", small, 0600);
                      CHECK(fd >= 0);
                      close(fd);
                      CHECK(tmpnclr(small, 0) == 0);
                      c.prefix.assign(200, 'p');
                      return c.keep(strrchr(small, '/') + 1);
                  },
                  [](Ctx &c) {
                      return (c.fd = tmpnfd(c.dir.c_str(), c.prefix.c_str(), c.buf, 0640)) >= 0;
                  },
                  hold_tmp_and_release_another},
                 {"tmpnfd anonymous", 0, 0, nothing,
                  [](Ctx &c) { return (c.fd = tmpnfd(c.dir.c_str(), "anon", nullptr, 0)) >= 0; },
                  [](Ctx &c) {
                      close(c.fd);
                      return 0;
                  }},
             });
}

// ---------------------------------------------------------------------------

// The entry added after the failure is the one that failed; a pid file
// made afterwards is removed at exit by a handler above the grown storage.
int stack_after(Ctx &c)
{
    CHECK(c.index == 256 || c.index == 512);
    CHECK(_addcleanup(noop, 0) == c.index + 1);
    CHECK(pidflock(c.target.c_str(), PIDF_CREATE) == 0);
    return 0;
}

TEST_F(AllocFaults, CleanupStackGrowth)
{
    auto add = [](Ctx &c) { return (c.index = _addcleanup(noop, 7)) >= 0; };
    run_rows("cleanup stack",
             {
                 {"_addcleanup, from the static entries to the heap", 1, 1,
                  [](Ctx &) { return fill_stack(256); }, add, stack_after},
                 {"_addcleanup, from one heap array to a larger one", 1, 1,
                  [](Ctx &) { return fill_stack(512); }, add, stack_after},
             });
}

// ---------------------------------------------------------------------------

TEST_F(AllocFaults, SpawnWithPipes)
{
    static const char *const argv[] = {"cat", nullptr};
    run_rows("spawning",
             {
                 {"pspawn with three pipes", 3, 3, nothing,
                  [](Ctx &c) {
                      return pspawn(&c.rec, PS_IN_PIPE | PS_OUT_PIPE | PS_ERR_PIPE | PS_ARGV,
                                    "cat", argv) == 0;
                  },
                  [](Ctx &c) {
                      CHECK(fputs("through\n", c.rec.in) >= 0);
                      fclose(c.rec.in);
                      char line[32] = "";
                      CHECK(fgets(line, sizeof line, c.rec.out) != nullptr);
                      CHECK(strcmp(line, "through\n") == 0);
                      fclose(c.rec.out);
                      fclose(c.rec.err);
                      CHECK(kt::code(kt::reap(c.rec.pid)) == 0);
                      return 0;
                  }},
             });
}

} // namespace
