// Pid files: the record, creation over stale files, refusals, take-over
// between processes, release, removal at exit, real peers that read or lock
// the file, and races between processes and against signals.
#include "folder_fds.h"
#include "syscall_fault.h"
#include "testutil.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

// CHECK for a call that must fail with err.
#define CHECK_FAILS(expr, err)                                                 \
    do {                                                                       \
        errno = 0;                                                             \
        long rc_ = (long)(expr);                                               \
        int err_ = errno;                                                      \
        if (rc_ != -1 || err_ != (err)) {                                      \
            fprintf(stderr, "%s:%d: %s gave %ld (%s), wanted -1 (%s)\n",       \
                    __FILE__, __LINE__, #expr, rc_, strerror(err_),            \
                    strerror(err));                                            \
            return 1;                                                          \
        }                                                                      \
    } while (0)

using kt::dead_pid;
using kt::pid_record;
using kt::Pipe;
using kt::reap;
using kt::start;

// kt::forked for a body that might never return (a call stuck with every
// signal blocked): the child is killed after `seconds`.
int forked_within(int seconds, const std::function<int()> &body)
{
    pid_t pid = start(body);
    for (int i = 0; i < seconds * 1000; i++) {
        int status;
        if (waitpid(pid, &status, WNOHANG) == pid)
            return status;
        usleep(1000);
    }
    kill(pid, SIGKILL);
    ADD_FAILURE() << "the child did not finish within " << seconds << " s";
    return reap(pid);
}

// What a child had open and masked before a call, to compare after it. A
// pid file the child holds keeps the descriptor of its folder: `held` of
// them are allowed, and must be there.
struct Leaks {
    std::set<int> fds = kt::open_fds();
    sigset_t mask = kt::current_mask();
    bool none(size_t held = 0) const
    {
        std::set<int> now = kt::new_folder_fds(fds);
        bool kept = std::all_of(fds.begin(), fds.end(), [](int fd) { return fcntl(fd, F_GETFD) >= 0; });
        return kept && now.size() == held && (held == 0 || *now.begin() >= 0) &&
               kt::same_mask(kt::current_mask(), mask);
    }
};

// No descriptor of any process holds the file's lock.
bool lock_free(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return true;
    bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return free;
}

class PidFile : public kt::Clean {
protected:
    kt::ScratchDir dir;
    std::string path = dir / "svc.pid";
};

// ---------------------------------------------------------------------------
// The record and creation

TEST_F(PidFile, CreationWritesTheCallersRecordByteForByte)
{
    int st = kt::forked([&] {
        umask(022);
        Leaks leaks;
        CHECK(pidflock(path.c_str(), PIDF_CREATE) == 0);
        CHECK(leaks.none(1));
        std::string want = pid_record(getpid());
        CHECK(want.size() == 11 && want[10] == '\n' && want[0] == ' ');
        CHECK(kt::read_file(path) == want);
        struct stat sb;
        CHECK(stat(path.c_str(), &sb) == 0 && (sb.st_mode & 07777) == 0644);
        CHECK(pidfstat(path.c_str()) == getpid());
        CHECK(lock_free(path));
        // The umask trims the permission bits of a new file.
        umask(077);
        std::string other = dir / "other.pid";
        CHECK(pidflock(other.c_str(), PIDF_CREATE) == 0);
        CHECK(stat(other.c_str(), &sb) == 0 && (sb.st_mode & 07777) == 0600);
        return 0;
    });
    EXPECT_EQ(kt::code(st), 0);
}

// Whatever stale content a file holds, creation (and a take-over from
// nobody) leaves exactly the caller's record: nothing of the old content may
// survive behind it, or the file would name no one.
TEST_F(PidFile, CreationOverStaleContentLeavesOnlyTheCallersRecord)
{
    pid_t dead = dead_pid();
    pid_t live = getpid();
    struct Case {
        const char *name;
        bool exists;
        std::string content;
    };
    const std::vector<Case> cases = {
        {"missing file", false, ""},
        {"empty file", true, ""},
        {"dead pid", true, pid_record(dead)},
        {"dead pid, no newline", true, std::to_string(dead)},
        {"blanks and newlines only", true, "   \n  \n "},
        {"letters", true, "pid=12\n"},
        {"dead record with letters behind", true, pid_record(dead) + "old tail"},
        {"dead record, one blank behind", true, pid_record(dead) + " "},
        {"live record with letters behind", true, pid_record(live) + "xyz\n"},
        {"live pid with a blank behind", true, std::to_string(live) + " \n"},
        {"20 digits", true, "12345678901234567890"},
        {"live record padded to 40 bytes", true, pid_record(live) + std::string(29, ' ')},
        {"a zero byte", true, std::string("1\0\n", 3)},
        // getpgid(0) answers for the caller: 0 names no holder.
        {"zero", true, "0\n"},
        {"two zeros", true, "00"},
        {"blanks and zero", true, "         0\n"},
    };
    for (const Case &c : cases) {
        for (int op : {PIDF_CREATE, PIDF_TAKEOVER}) {
            SCOPED_TRACE(std::string(c.name) + (op == PIDF_CREATE ? ", create" : ", take-over"));
            unlink(path.c_str());
            if (c.exists)
                kt::write_file(path, c.content);
            int st = kt::forked([&] {
                Leaks leaks;
                if (op == PIDF_TAKEOVER && !c.exists) {
                    // A take-over never creates a file.
                    CHECK_FAILS(pidflock(path.c_str(), op, -1), ENOENT);
                    CHECK(!kt::exists(path));
                } else {
                    CHECK(pidflock(path.c_str(), op, -1) == 0);
                    CHECK(kt::read_file(path) == pid_record(getpid()));
                    CHECK(pidfstat(path.c_str()) == getpid());
                }
                CHECK(leaks.none(op == PIDF_TAKEOVER && !c.exists ? 0 : 1));
                return 0;
            });
            EXPECT_EQ(kt::code(st), 0);
        }
    }
}

// A link or a special file at the path is never written through.
TEST_F(PidFile, LinksAndSpecialFilesAreRefusedWithNothingWritten)
{
    const std::string target = dir / "target";
    const std::string stale = pid_record(dead_pid());
    struct Case {
        const char *name;
        std::function<bool()> setup; // false: cannot be made here
        int err;
    };
    const std::vector<Case> cases = {
        {"link to a stale pid file",
         [&] {
             kt::write_file(target, stale);
             return symlink(target.c_str(), path.c_str()) == 0;
         },
         ELOOP},
        {"dangling link", [&] { return symlink(target.c_str(), path.c_str()) == 0; }, ELOOP},
        {"link to a fifo",
         [&] { return mkfifo(target.c_str(), 0644) == 0 && symlink(target.c_str(), path.c_str()) == 0; },
         ELOOP},
        {"fifo", [&] { return mkfifo(path.c_str(), 0644) == 0; }, EINVAL},
        {"character device", [&] { return mknod(path.c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0; }, EINVAL},
        {"directory", [&] { return mkdir(path.c_str(), 0755) == 0; }, EISDIR},
    };
    for (const Case &c : cases) {
        for (int op : {PIDF_CREATE, PIDF_TAKEOVER}) {
            SCOPED_TRACE(std::string(c.name) + (op == PIDF_CREATE ? ", create" : ", take-over"));
            unlink(path.c_str());
            rmdir(path.c_str());
            unlink(target.c_str());
            if (!c.setup()) {
                printf("[ skipped  ] %s: cannot be made here: %s\n", c.name, strerror(errno));
                continue;
            }
            int st = forked_within(10, [&] {
                // A reader on the fifo sees whatever is written into it.
                struct stat sb;
                int reader = -1;
                if (stat(path.c_str(), &sb) == 0 && S_ISFIFO(sb.st_mode))
                    reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
                Leaks leaks;
                CHECK_FAILS(pidflock(path.c_str(), op, -1), c.err);
                CHECK(leaks.none());
                CHECK_FAILS(pidflock(path.c_str(), PIDF_REMOVE), ENOENT);
                if (reader >= 0) {
                    char buf[16];
                    CHECK(read(reader, buf, sizeof buf) <= 0);
                }
                return 0;
            });
            EXPECT_EQ(kt::code(st), 0);
            struct stat sb;
            if (lstat(target.c_str(), &sb) == 0 && S_ISREG(sb.st_mode))
                EXPECT_EQ(kt::read_file(target), stale);
            else if (std::string(c.name) == "dangling link")
                EXPECT_FALSE(kt::exists(target));
        }
    }
}

// Links in the directory part are followed (a run directory is often one).
TEST_F(PidFile, LinkedDirectoryOnTheWayIsFollowed)
{
    ASSERT_EQ(mkdir((dir / "real").c_str(), 0755), 0);
    ASSERT_EQ(symlink("real", (dir / "run").c_str()), 0);
    const std::string via = dir / "run/svc.pid";
    int st = kt::forked([&] {
        CHECK(pidflock(via.c_str(), PIDF_CREATE) == 0);
        CHECK(kt::read_file(dir / "real/svc.pid") == pid_record(getpid()));
        return 0;
    });
    EXPECT_EQ(kt::code(st), 0);
}

// ---------------------------------------------------------------------------
// Failures leave the file, the lock and the caller as they were

TEST_F(PidFile, FailuresLeaveFileLockDescriptorsAndMaskAlone)
{
    const pid_t live = getpid(); // the test process outlives every child
    const pid_t dead = dead_pid();
    constexpr pid_t kSelf = -2;  // stands for the child's own pid
    struct Case {
        const char *name;
        std::string content;
        int op;
        pid_t holder;
        int err;
    };
    const std::vector<Case> cases = {
        {"create over a live owner", pid_record(live), PIDF_CREATE, -1, EBUSY},
        {"create over a live owner, no newline", std::to_string(live), PIDF_CREATE, -1, EBUSY},
        {"take-over from nobody of a live file", pid_record(live), PIDF_TAKEOVER, -1, EBUSY},
        {"take-over from another live process", pid_record(live), PIDF_TAKEOVER, kSelf, EBUSY},
        {"take-over from a holder that has ended", pid_record(dead), PIDF_TAKEOVER, dead, EBUSY},
        {"take-over from a holder, stale file", "garbage\n", PIDF_TAKEOVER, live, EBUSY},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kt::write_file(path, c.content);
        int st = kt::forked([&] {
            pid_t holder = c.holder == kSelf ? getpid() : c.holder;
            Leaks leaks;
            CHECK_FAILS(pidflock(path.c_str(), c.op, holder), c.err);
            CHECK(leaks.none());
            CHECK(lock_free(path));
            // Nothing was registered: there is nothing to release.
            CHECK_FAILS(pidflock(path.c_str(), PIDF_DETACH), ENOENT);
            return 0;
        });
        EXPECT_EQ(kt::code(st), 0);
        EXPECT_EQ(kt::read_file(path), c.content);
    }
}

TEST_F(PidFile, SecondCreationByTheOwnerIsBusy)
{
    int st = kt::forked([&] {
        CHECK(pidflock(path.c_str(), PIDF_CREATE) == 0);
        Leaks leaks;
        CHECK_FAILS(pidflock(path.c_str(), PIDF_CREATE), EBUSY);
        CHECK(leaks.none());
        CHECK(kt::read_file(path) == pid_record(getpid()));
        // The first registration still stands and releases once.
        CHECK(pidflock(path.c_str(), PIDF_REMOVE) == 0);
        CHECK(!kt::exists(path));
        CHECK_FAILS(pidflock(path.c_str(), PIDF_REMOVE), ENOENT);
        return 0;
    });
    EXPECT_EQ(kt::code(st), 0);
}

// A file the caller may not write names someone else's service: EEXIST.
TEST_F(PidFile, FileTheCallerMayNotWriteGivesEexist)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a child as another user";
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string stale = pid_record(dead_pid());
    kt::write_file(path, stale, 0644);
    int st = kt::forked([&] {
        CHECK(setgid(65534) == 0 && setuid(65534) == 0);
        prctl(PR_SET_DUMPABLE, 1); // lets the child read its own /proc/self/fd
        Leaks leaks;
        CHECK_FAILS(pidflock(path.c_str(), PIDF_CREATE), EEXIST);
        // A take-over opens no new file and reports the open's reason.
        CHECK_FAILS(pidflock(path.c_str(), PIDF_TAKEOVER, -1), EACCES);
        // No right to create in the folder: the open's reason as well.
        CHECK_FAILS(pidflock((dir / "new.pid").c_str(), PIDF_CREATE), EACCES);
        CHECK(leaks.none());
        return 0;
    });
    EXPECT_EQ(kt::code(st), 0);
    EXPECT_EQ(kt::read_file(path), stale);
    EXPECT_FALSE(kt::exists(dir / "new.pid"));
}

// A record that cannot be written completely is a failure, not a file that
// names no one while its creator believes it holds it.
TEST_F(PidFile, RecordThatCannotBeWrittenIsAFailure)
{
    const std::string fresh = dir / "fresh.pid";
    kt::write_file(path, pid_record(dead_pid()) + "junk behind the record");
    int st = kt::forked([&] {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl = {5, RLIM_INFINITY};
        CHECK(setrlimit(RLIMIT_FSIZE, &rl) == 0);
        for (const std::string &p : {fresh, path}) {
            Leaks leaks;
            CHECK_FAILS(pidflock(p.c_str(), PIDF_CREATE), EFBIG);
            CHECK(leaks.none());
            CHECK(lock_free(p));
            CHECK(pidfstat(p.c_str()) != getpid());
            CHECK_FAILS(pidflock(p.c_str(), PIDF_REMOVE), ENOENT);
        }
        // The file the call made itself goes with the failure; another
        // process's stale one stays where it was.
        CHECK(!kt::exists(fresh));
        CHECK(kt::exists(path));
        return 0;
    });
    EXPECT_EQ(kt::code(st), 0);
}

// An owner that removes the file while a creator waits for its lock: the
// creator must not write into the removed file but make a new one. A second
// hard link keeps the removed file linked, so only the file at the name
// tells.
TEST_F(PidFile, FileRemovedWhileWaitingForTheLockIsMadeAgain)
{
    const std::string stale = pid_record(dead_pid());
    const std::string other = dir / "other-name";
    for (bool hard_link : {false, true}) {
        SCOPED_TRACE(hard_link ? "a second hard link" : "no other name");
        unlink(path.c_str());
        unlink(other.c_str());
        kt::write_file(path, stale);
        if (hard_link)
            ASSERT_EQ(link(path.c_str(), other.c_str()), 0);
        int held = open(path.c_str(), O_RDONLY);
        ASSERT_GE(held, 0);
        ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);

        pid_t child = start([&] {
            if (pidflock(path.c_str(), PIDF_CREATE) != 0)
                return 10 + errno % 200;
            return 0;
        });
        // Wait until the child has the file open: it is then in its lock
        // wait. (The copy of `held` it inherited does not count.)
        bool seen = false;
        const std::string fddir = "/proc/" + std::to_string(child) + "/fd";
        for (int i = 0; i < 20000 && !seen; i++) {
            for (int fd = 3; fd < 64 && !seen; fd++) {
                if (fd == held)
                    continue;
                char buf[PATH_MAX];
                ssize_t n = readlink((fddir + "/" + std::to_string(fd)).c_str(), buf, sizeof buf - 1);
                if (n > 0 && std::string(buf, (size_t)n) == path)
                    seen = true;
            }
            if (!seen)
                usleep(100);
        }
        EXPECT_TRUE(seen) << "the child never opened the file";
        unlink(path.c_str());
        flock(held, LOCK_UN);

        EXPECT_EQ(kt::code(reap(child)), 0);
        EXPECT_EQ(kt::exists(path) ? kt::read_file(path) : "(no file)", pid_record(child));
        // The removed file got nothing.
        char buf[64];
        ssize_t n = pread(held, buf, sizeof buf, 0);
        EXPECT_EQ(std::string(buf, n > 0 ? (size_t)n : 0), stale);
        close(held);
    }
}

// The creator made the file itself, and before its lock the file at the
// name is removed (by a launcher still registered for the name from a file
// its worker took over and removed) or replaced by another service's. The
// creator must not write into the file it opened: nobody finds that one.
TEST_F(PidFile, OwnNewFileRemovedBeforeTheLockIsNotTheOneWritten)
{
    for (bool replaced : {false, true}) {
        SCOPED_TRACE(replaced ? "replaced by a live holder's file" : "removed");
        unlink(path.c_str());
        pid_t child = kt::start_held_at_flock([&] {
            if (pidflock(path.c_str(), PIDF_CREATE) != 0)
                return 10 + errno % 200;
            return kt::read_file(path) == pid_record(getpid()) ? 0 : 2;
        });
        if (child == -1)
            GTEST_SKIP() << "ptrace is not allowed here";
        // The child's open made the file, empty, and it is now held open.
        struct stat sb;
        ASSERT_EQ(stat(path.c_str(), &sb), 0);
        EXPECT_EQ(sb.st_size, 0);
        ASSERT_EQ(unlink(path.c_str()), 0);
        if (replaced)
            kt::write_file(path, pid_record(getpid()));
        ASSERT_EQ(ptrace(PTRACE_DETACH, child, nullptr, 0), 0);
        EXPECT_EQ(kt::code(reap(child)), replaced ? 10 + EBUSY : 0);
        EXPECT_EQ(kt::exists(path) ? kt::read_file(path) : "(no file)",
                  pid_record(replaced ? getpid() : child));
    }
}

// ---------------------------------------------------------------------------
// Operations, release and the reader

TEST_F(PidFile, OperationTable)
{
    const std::string live_file = dir / "live.pid";
    kt::write_file(live_file, pid_record(getpid()));
    int st = kt::forked([&] {
        Leaks leaks;
        for (int op : {0, 3, 6, 7, 9, 11, 12, 15, 16, 0x12, 0x102, -1, INT_MIN}) {
            CHECK_FAILS(pidflock(path.c_str(), op, -1), EINVAL);
            CHECK(!kt::exists(path));
        }
        CHECK_FAILS(pidflock(nullptr, PIDF_CREATE), EINVAL);
        CHECK_FAILS(pidfstat(nullptr), EINVAL);
        CHECK(leaks.none());

        // Releases of a path never created.
        for (int op : {1, 4, 5})
            CHECK_FAILS(pidflock(path.c_str(), op), ENOENT);

        // 4 and 5 keep the file, 1 removes it; each release ends the hold.
        for (int op : {4, 5, 1}) {
            CHECK(pidflock(path.c_str(), PIDF_CREATE) == 0);
            CHECK(pidflock(path.c_str(), op) == 0);
            CHECK(kt::exists(path) == (op != 1));
            CHECK_FAILS(pidflock(path.c_str(), op), ENOENT);
            unlink(path.c_str());
        }

        // 10 is a take-over: it creates nothing and takes from the holder.
        CHECK_FAILS(pidflock(path.c_str(), 10, -1), ENOENT);
        CHECK(!kt::exists(path));
        CHECK(pidflock(live_file.c_str(), 10, (int)getppid()) == 0);
        CHECK(kt::read_file(live_file) == pid_record(getpid()));
        CHECK(leaks.none(1));
        return 0;
    });
    EXPECT_EQ(kt::code(st), 0);
}

TEST_F(PidFile, ReaderTableOfContents)
{
    const pid_t live = getpid();
    const std::string n = std::to_string(live);
    // "010" is octal: process 8 is asked about, whatever it is here.
    const pid_t eight = getpgid(8) == -1 ? -1 : 8;
    struct Case {
        const char *name;
        std::string content;
        pid_t pid; // -1: fails with ESRCH
    };
    const std::vector<Case> cases = {
        {"record", pid_record(live), live},
        {"bare number", n, live},
        {"blanks before", "   " + n + "\n", live},
        {"newlines before", "\n\n" + n + "\n", live},
        {"anything of the set behind the newline", n + "\n 12\n\n", live},
        {"19 bytes", n + "\n" + std::string(18 - n.size(), ' '), live},
        {"octal 010", "010\n", eight},
        {"zero names no holder", "0\n", -1},
        {"two zeros", "00\n", -1},
        {"blanks and zero", "         0\n", -1},
        {"20 bytes", n + "\n" + std::string(19 - n.size(), ' '), -1},
        {"blank behind the number", n + " \n", -1},
        {"empty", "", -1},
        {"blanks only", "  \n ", -1},
        {"letters behind the newline", n + "\nx", -1},
        {"minus sign", "-" + n + "\n", -1},
        {"plus sign", "+" + n + "\n", -1},
        {"hex", "0x10\n", -1},
        {"8 is no octal digit", "08\n", -1},
        {"zero byte", n + std::string("\0", 1), -1},
        {"dead process", pid_record(dead_pid()), -1},
        {"out of range", "99999999999999\n", -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kt::write_file(path, c.content);
        if (c.pid == -1)
            EXPECT_FAILS(pidfstat(path.c_str()), ESRCH);
        else
            EXPECT_EQ(pidfstat(path.c_str()), c.pid);
    }
    EXPECT_FAILS(pidfstat((dir / "missing").c_str()), ENOENT);
    EXPECT_FAILS(pidfstat(dir.path().c_str()), EISDIR);
}

// The launcher polls pidfstat, from its SIGCHLD handler too: a FIFO must not
// hold the open until a writer comes, and a terminal must not become the
// controlling one of a session leader that reads it.
TEST_F(PidFile, ReaderAnswersAtOnceForFifosAndTerminals)
{
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master >= 0 && (grantpt(master) != 0 || unlockpt(master) != 0)) {
        close(master);
        master = -1;
    }
    ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
    struct Case {
        const char *name;
        std::string path;
    };
    std::vector<Case> cases = {{"fifo without a writer", path}};
    if (master >= 0)
        cases.push_back({"terminal", ptsname(master)});
    else
        printf("[ skipped  ] terminal: no pseudo-terminals here\n");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int st = forked_within(10, [&] {
            CHECK(setsid() > 0);
            Leaks leaks;
            CHECK_FAILS(pidfstat(c.path.c_str()), EINVAL);
            CHECK(leaks.none());
            CHECK_FAILS(open("/dev/tty", O_RDONLY), ENXIO);
            return 0;
        });
        EXPECT_EQ(kt::code(st), 0);
    }
    if (master >= 0)
        close(master);
}

// A relative path names the file in the folder of the call: the exit
// handler and a release must find that file from any other folder, and
// leave alone a file of the same name there.
TEST_F(PidFile, RelativePathSurvivesAChangeOfFolder)
{
    const std::string a = dir / "a", b = dir / "b";
    ASSERT_EQ(mkdir(a.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(b.c_str(), 0755), 0);
    const std::string decoy = pid_record(dead_pid());
    kt::write_file(b + "/svc.pid", decoy);
    int st = kt::forked([&] {
        CHECK(chdir(a.c_str()) == 0);
        CHECK(pidflock("svc.pid", PIDF_CREATE) == 0);
        CHECK(pidflock("other.pid", PIDF_CREATE) == 0);
        CHECK(chdir(b.c_str()) == 0);
        // Here the names lead to files this process never made.
        CHECK_FAILS(pidflock("other.pid", PIDF_REMOVE), ENOENT);
        CHECK_FAILS(pidflock("svc.pid", PIDF_REMOVE), ENOENT);
        CHECK(pidflock((a + "/other.pid").c_str(), PIDF_REMOVE) == 0);
        exit(0);
    });
    EXPECT_EQ(kt::code(st), 0);
    EXPECT_TRUE(kt::names_in(a).empty());
    EXPECT_EQ(kt::read_file(b + "/svc.pid"), decoy);
}

// ---------------------------------------------------------------------------
// Hand-over between two processes

TEST_F(PidFile, TakeOverHandsTheFileToTheNextProcess)
{
    Pipe a_ready, a_go, b_ready, b_go;
    pid_t a = start([&] {
        a_ready.close_r();
        a_go.close_w();
        CHECK(pidflock(path.c_str(), PIDF_CREATE) == 0);
        CHECK(a_ready.put("a", 1));
        a_go.wait_eof();
        // The launcher's side: wait for the file to name someone else, then
        // let go of it and end without touching it.
        CHECK(pidfstat(path.c_str()) != getpid());
        CHECK(pidfstat(path.c_str()) > 0);
        CHECK(pidflock(path.c_str(), PIDF_DETACH) == 0);
        CHECK_FAILS(pidflock(path.c_str(), PIDF_DETACH), ENOENT);
        _exitx(0);
    });
    a_ready.close_w();
    a_go.close_r();
    char c;
    ASSERT_TRUE(a_ready.get(&c, 1));
    ASSERT_EQ(kt::read_file(path), pid_record(a));

    pid_t b = start([&] {
        b_ready.close_r();
        b_go.close_w();
        a_go.close_w();
        // Creation fails while a lives; the take-over from a succeeds.
        CHECK_FAILS(pidflock(path.c_str(), PIDF_CREATE), EBUSY);
        CHECK(pidflock(path.c_str(), PIDF_TAKEOVER, (int)a) == 0);
        CHECK(b_ready.put("b", 1));
        b_go.wait_eof();
        _exitx(0);
    });
    b_ready.close_w();
    b_go.close_r();
    ASSERT_TRUE(b_ready.get(&c, 1));
    EXPECT_EQ(kt::read_file(path), pid_record(b));
    EXPECT_EQ(pidfstat(path.c_str()), b);

    a_go.close_w();
    EXPECT_EQ(kt::code(reap(a)), 0);
    EXPECT_EQ(kt::read_file(path), pid_record(b)) << "the old holder removed the new holder's file";

    b_go.close_w();
    EXPECT_EQ(kt::code(reap(b)), 0);
    EXPECT_FALSE(kt::exists(path)) << "the new holder left its file behind";
}

// ---------------------------------------------------------------------------
// Removal at exit

TEST_F(PidFile, ExitRemovesHeldFilesAndForkedChildrenLeaveThemAlone)
{
    const std::string a = dir / "a.pid", b = dir / "b.pid", c = dir / "c.pid", d = dir / "d.pid";
    for (bool through_exitx : {false, true}) {
        SCOPED_TRACE(through_exitx ? "_exitx" : "exit");
        for (const std::string &p : {a, b, c, d})
            unlink(p.c_str());
        int st = kt::forked([&] {
            CHECK(pidflock(a.c_str(), PIDF_CREATE) == 0);
            CHECK(pidflock(b.c_str(), PIDF_CREATE) == 0);
            CHECK(pidflock(c.c_str(), PIDF_CREATE) == 0);
            CHECK(pidflock(b.c_str(), PIDF_DETACH) == 0);
            int gst = kt::forked([&] {
                // The parent's entries are not the child's to release, but
                // the child may reuse them for a file of its own.
                CHECK_FAILS(pidflock(a.c_str(), PIDF_REMOVE), ENOENT);
                CHECK(pidflock(d.c_str(), PIDF_CREATE) == 0);
                if (through_exitx)
                    _exitx(0);
                exit(0);
            });
            CHECK(kt::code(gst) == 0);
            CHECK(!kt::exists(d));
            CHECK(kt::read_file(a) == pid_record(getpid()));
            CHECK(kt::read_file(c) == pid_record(getpid()));
            if (through_exitx)
                _exitx(5);
            exit(5);
        });
        EXPECT_EQ(kt::code(st), 5);
        EXPECT_FALSE(kt::exists(a));
        EXPECT_FALSE(kt::exists(c));
        EXPECT_TRUE(kt::exists(b)) << "a released file was removed at exit";
    }
}

// ---------------------------------------------------------------------------
// Real peers

TEST_F(PidFile, StartStopDaemonAcceptsTheFile)
{
    const char *ssd = "/usr/sbin/start-stop-daemon";
    if (access(ssd, X_OK) != 0)
        GTEST_SKIP() << ssd << " is not installed";
    Pipe ready, go;
    pid_t owner = start([&] {
        ready.close_r();
        go.close_w();
        umask(022); // the tool refuses a file anybody may write
        CHECK(pidflock(path.c_str(), PIDF_CREATE) == 0);
        CHECK(ready.put("r", 1));
        go.wait_eof();
        return 0; // ends without its exit handlers: the file stays, stale
    });
    ready.close_w();
    go.close_r();
    char c;
    ASSERT_TRUE(ready.get(&c, 1));
    kt::Run r = kt::run({ssd, "--status", "--pidfile", path});
    EXPECT_EQ(kt::code(r.status), 0) << r.err;
    go.close_w();
    EXPECT_EQ(kt::code(reap(owner)), 0);
    r = kt::run({ssd, "--status", "--pidfile", path});
    EXPECT_EQ(kt::code(r.status), 1) << "not running, pid file left: " << r.err;
}

// util-linux flock holds the lock: creation waits its ~200 ms and gives up.
TEST_F(PidFile, LockHeldByFlockMakesCreationBusy)
{
    if (access("/usr/bin/flock", X_OK) != 0)
        GTEST_SKIP() << "util-linux flock is not installed";
    const std::string stale = pid_record(dead_pid());
    kt::write_file(path, stale);

    // flock PATH sh -c 'echo ready; read x': holds the lock until its stdin
    // reaches end of file.
    Pipe in, out;
    fflush(nullptr);
    pid_t peer = fork();
    if (peer == 0) {
        dup2(in.r, 0);
        dup2(out.w, 1);
        execl("/usr/bin/flock", "flock", path.c_str(), "sh", "-c", "echo ready; read x; exit 0", (char *)nullptr);
        _exit(127);
    }
    in.close_r();
    out.close_w();
    char word[6] = {};
    ASSERT_TRUE(out.get(word, 6));
    ASSERT_EQ(std::string(word, 6), "ready\n");

    int st = forked_within(20, [&] {
        Leaks leaks;
        auto t0 = std::chrono::steady_clock::now();
        CHECK_FAILS(pidflock(path.c_str(), PIDF_CREATE), EBUSY);
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - t0).count();
        CHECK(ms >= 150);
        CHECK(leaks.none());
        return 0;
    });
    EXPECT_EQ(kt::code(st), 0);
    EXPECT_EQ(kt::read_file(path), stale);

    // Seen from the kernel: 21 attempts that never wait, 20 pauses between.
    const std::string tracelog = dir / "trace";
    const std::string helper = std::string(KAVREL_HELPERS_DIR) + "/pidf_try.d/pidf_try";
    kt::Run tr;
    if (!KT_ASAN)
        tr = kt::run({"timeout", "-s", "KILL", "20", "strace", "-f", "-qq", "-s", "4096", "-o", tracelog, helper, "2", path});
    if (KT_ASAN) {
        printf("[ skipped  ] the sanitizer's leak check cannot run under strace\n");
    } else if (kt::code(tr.status) != 0 || tr.out.empty()) {
        printf("[ skipped  ] strace cannot trace here: %s\n", tr.err.c_str());
    } else {
        EXPECT_EQ(tr.out, "-1 " + std::to_string(EBUSY) + "\n");
        std::string log = kt::read_file(tracelog);
        int attempts = 0, waits = 0, pauses = 0, nofollow = 0;
        size_t pos = 0;
        while (pos < log.size()) {
            size_t eol = log.find('\n', pos);
            std::string line = log.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
            pos = eol == std::string::npos ? log.size() : eol + 1;
            if (line.find("flock(") != std::string::npos) {
                if (line.find("LOCK_EX|LOCK_NB") != std::string::npos)
                    attempts++;
                else if (line.find("LOCK_UN") == std::string::npos)
                    waits++;
            }
            if (line.find("nanosleep") != std::string::npos)
                pauses++;
            // Opened by its name in the folder the call holds.
            if (line.find("\"svc.pid\"") != std::string::npos && line.find("open") != std::string::npos)
                nofollow += line.find("O_NOFOLLOW") != std::string::npos ? 1 : -100;
        }
        EXPECT_EQ(attempts, 21);
        EXPECT_EQ(pauses, 20);
        EXPECT_EQ(waits, 0) << "a lock call that may wait in the kernel";
        EXPECT_GT(nofollow, 0) << "every open of the pid file must refuse links";
    }

    in.close_w();
    EXPECT_EQ(kt::code(reap(peer)), 0);
    out.close_r();
    st = kt::forked([&] {
        CHECK(pidflock(path.c_str(), PIDF_CREATE) == 0);
        CHECK(kt::read_file(path) == pid_record(getpid()));
        return 0;
    });
    EXPECT_EQ(kt::code(st), 0);
}

// ---------------------------------------------------------------------------
// Races between processes and against signals

TEST_F(PidFile, RacingCreatorsHaveExactlyOneWinner)
{
    constexpr int kProcs = 16, kRounds = 200;
    const pid_t dead = dead_pid();
    struct Result {
        pid_t pid;
        int rc;
        int err;
    };
    int failures = 0;
    for (int round = 0; round < kRounds; round++) {
        // Missing, stale and junk-laden files in turn.
        unlink(path.c_str());
        if (round % 3 == 1)
            kt::write_file(path, pid_record(dead));
        else if (round % 3 == 2)
            kt::write_file(path, pid_record(dead) + "left over from an older writer\n");
        Pipe go, done, results;
        std::vector<pid_t> kids;
        for (int i = 0; i < kProcs; i++) {
            kids.push_back(start([&]() -> int {
                go.close_w();
                done.close_w();
                results.close_r();
                go.wait_eof();
                Result r{getpid(), pidflock(path.c_str(), PIDF_CREATE), 0};
                r.err = r.rc == 0 ? 0 : errno;
                results.put(&r, sizeof r);
                // Everyone stays alive until all have tried, so that no
                // loser finds the winner gone; the winner then removes its
                // file on the way out.
                done.wait_eof();
                _exitx(0);
            }));
        }
        results.close_w();
        go.close_w();
        int winners = 0, others = 0;
        pid_t winner = -1;
        for (int i = 0; i < kProcs; i++) {
            Result r;
            if (!results.get(&r, sizeof r))
                break;
            if (r.rc == 0) {
                winners++;
                winner = r.pid;
            } else if (r.err != EBUSY) {
                others++;
                ADD_FAILURE() << "round " << round << ": " << strerror(r.err);
            }
        }
        bool named = kt::read_file(path) == pid_record(winner);
        done.close_w();
        bool exits_ok = true;
        for (pid_t k : kids)
            exits_ok = kt::code(reap(k)) == 0 && exits_ok;
        bool removed = !kt::exists(path);
        if (winners != 1 || others != 0 || !named || !exits_ok || !removed) {
            failures++;
            ADD_FAILURE() << "round " << round << ": " << winners << " winners, file "
                          << (named ? "names the winner" : "does not name the winner")
                          << (removed ? "" : ", left behind");
        }
    }
    printf("[ races    ] %d rounds x %d processes: %d failures\n", kRounds, kProcs, failures);
    EXPECT_EQ(failures, 0);
}

void term_exits(int)
{
    _exitx(7);
}

// SIGTERM at a random moment of a create-and-release loop: the handler's
// _exitx always finds the registry whole and removes a held file.
TEST_F(PidFile, TermAtRandomMomentsLeavesNoFile)
{
    constexpr int kRuns = 300;
    std::mt19937 rng(std::random_device{}());
    std::uniform_int_distribution<int> delay_us(0, 3000);
    int failures = 0;
    for (int run = 0; run < kRuns; run++) {
        Pipe ready;
        pid_t victim = start([&] {
            ready.close_r();
            signal(SIGTERM, term_exits);
            bool told = false;
            for (;;) {
                if (pidflock(path.c_str(), PIDF_CREATE) != 0)
                    return 90;
                if (pidflock(path.c_str(), PIDF_REMOVE) != 0)
                    return 91;
                if (!told) {
                    told = true;
                    ready.put("r", 1);
                }
            }
        });
        ready.close_w();
        char c;
        bool started = ready.get(&c, 1);
        struct timespec ts = {0, delay_us(rng) * 1000L};
        nanosleep(&ts, nullptr);
        kill(victim, SIGTERM);
        int st = reap(victim);
        bool left = kt::exists(path);
        if (!started || kt::code(st) != 7 || left) {
            failures++;
            ADD_FAILURE() << "run " << run << ": status " << kt::code(st)
                          << (left ? ", file left behind" : "");
            unlink(path.c_str());
        }
    }
    printf("[ signals  ] %d runs killed at random moments: %d failures\n", kRuns, failures);
    EXPECT_EQ(failures, 0);
}

// ---------------------------------------------------------------------------
// Failures after the call's own create, and removals the system refuses

// A creation that fails after it made the file (a lock the file system
// refuses: ENOLCK on some network file systems) takes the file with it;
// a file that was there before stays.
TEST_F(PidFile, CreationThatFailsAfterItsCreateRemovesTheFile)
{
    const std::string stale = pid_record(dead_pid());
    for (bool existed : {false, true}) {
        SCOPED_TRACE(existed ? "a stale file was there" : "no file was there");
        unlink(path.c_str());
        if (existed)
            kt::write_file(path, stale);
        int st = kt::forked([&] {
            if (!kt::fail_syscalls({SYS_flock}, ENOLCK))
                return kt::kSkip;
            Leaks leaks;
            CHECK_FAILS(pidflock(path.c_str(), PIDF_CREATE), ENOLCK);
            CHECK(leaks.none());
            CHECK_FAILS(pidflock(path.c_str(), PIDF_REMOVE), ENOENT);
            return 0;
        });
        if (kt::code(st) == kt::kSkip)
            GTEST_SKIP() << "no seccomp filters here";
        EXPECT_EQ(kt::code(st), 0);
        EXPECT_EQ(kt::exists(path), existed);
        if (existed)
            EXPECT_EQ(kt::read_file(path), stale);
    }
}

// A removal the system refuses (a folder the caller may no longer write) is
// reported with its errno, and the registration ends all the same; a file
// that is gone already is removed as far as the caller is concerned.
TEST_F(PidFile, RemovalTheSystemRefusesIsReported)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to run a child as another user";
    const std::string run = dir / "run", gone = dir / "run/gone.pid", held = dir / "run/svc.pid";
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(mkdir(run.c_str(), 0755), 0);
    ASSERT_EQ(chown(run.c_str(), 65534, 65534), 0);
    int st = kt::forked([&] {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            return 125;
        if (access(run.c_str(), W_OK | X_OK) != 0)
            return kt::kSkip;
        CHECK(pidflock(held.c_str(), PIDF_CREATE) == 0);
        CHECK(pidflock(gone.c_str(), PIDF_CREATE) == 0);
        CHECK(unlink(gone.c_str()) == 0);
        CHECK(pidflock(gone.c_str(), PIDF_REMOVE) == 0);
        CHECK(chmod(run.c_str(), 0555) == 0);
        CHECK_FAILS(pidflock(held.c_str(), PIDF_REMOVE), EACCES);
        CHECK(kt::exists(held));
        CHECK_FAILS(pidflock(held.c_str(), PIDF_REMOVE), ENOENT);
        // Detached: the exit handler leaves it too.
        CHECK(chmod(run.c_str(), 0755) == 0);
        exit(0);
    });
    if (kt::code(st) == kt::kSkip)
        GTEST_SKIP() << "nobody cannot reach the scratch folder";
    EXPECT_EQ(kt::code(st), 0);
    EXPECT_EQ(kt::names_in(run), std::vector<std::string>{"svc.pid"});
}

} // namespace
