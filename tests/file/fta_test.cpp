// Transactions: errors of openfta, the handle, exclusion, commit and
// discard, forks and exits, and what readers in other processes see.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include "syscall_fault.h"
#include "testutil.h"

// Allocation failure on demand, for the whole process.
#include "failmalloc.h"

namespace {

std::string tx_name(const std::string &path, pid_t pid = getpid())
{
    return path + "-fta" + std::to_string(pid);
}

using kt::names_in;

bool put(int fd, const std::string &s)
{
    size_t done = 0;
    while (done < s.size()) {
        ssize_t n = write(fd, s.data() + done, s.size() - done);
        if (n <= 0)
            return false;
        done += (size_t)n;
    }
    return true;
}

// Whether another process can take the lock on path right now.
bool lockable_from_outside(const std::string &path)
{
    return kt::code(kt::run({"flock", "-n", "-E", "9", path, "true"}).status) == 0;
}

// Runs body in a child; gives up on it after `seconds` (kills it, returns
// -1), so that a call that blocks fails the test instead of hanging it.
int forked_within(int seconds, const std::function<int()> &body)
{
    int p[2];
    if (pipe(p) != 0)
        return -2;
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        _exit(body());
    }
    close(p[1]);
    struct pollfd pf = {p[0], POLLIN, 0};
    int r = poll(&pf, 1, seconds * 1000);
    close(p[0]);
    if (r == 0)
        kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    return r == 0 ? -1 : status;
}

// openfta fails with a null pointer and the reason in errno.
#define EXPECT_REFUSED(expr, err)                                              \
    do {                                                                       \
        errno = 0;                                                             \
        ftaent *kt_h_ = (expr);                                                \
        int kt_errno_ = errno;                                                 \
        EXPECT_EQ(kt_h_, nullptr) << #expr;                                    \
        EXPECT_EQ(kt_errno_, (err)) << #expr << ": " << strerror(kt_errno_);   \
    } while (0)

class Fta : public kt::Clean {
protected:
    void SetUp() override
    {
        kt::Clean::SetUp();
        kt::write_file(path, "old content\n");
        chmod(path.c_str(), 0644);
    }
    kt::ScratchDir dir;
    std::string path = dir / "table";
};

TEST_F(Fta, OpenErrors)
{
    mkdir((dir / "sub").c_str(), 0755);
    ASSERT_EQ(symlink("missing", (dir / "dangling").c_str()), 0);
    ASSERT_EQ(symlink("loop", (dir / "loop").c_str()), 0);
    ASSERT_EQ(symlink("sub", (dir / "to-sub").c_str()), 0);
    EXPECT_REFUSED(openfta((dir / "missing").c_str()), ENOENT);
    EXPECT_REFUSED(openfta((dir / "dangling").c_str()), ENOENT);
    EXPECT_REFUSED(openfta((dir / "loop").c_str()), ELOOP);
    EXPECT_REFUSED(openfta((dir / "sub").c_str()), EACCES);
    EXPECT_REFUSED(openfta((dir / "to-sub").c_str()), EACCES);
    EXPECT_REFUSED(openfta(nullptr), EINVAL);
    // Nothing is left beside the targets that were refused.
    EXPECT_EQ(names_in(dir.path()),
              (std::vector<std::string>{"dangling", "loop", "sub", "table", "to-sub"}));
}

TEST_F(Fta, FifoIsRefusedWithoutWaitingForAWriter)
{
    std::string fifo = dir / "fifo", link = dir / "link";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    ASSERT_EQ(symlink("fifo", link.c_str()), 0);
    int status = forked_within(20, [&] {
        for (const std::string &p : {fifo, link}) {
            errno = 0;
            CHECK(openfta(p.c_str()) == nullptr);
            CHECK(errno == EACCES);
        }
        return 0;
    });
    ASSERT_NE(status, -1) << "openfta blocked on a FIFO";
    EXPECT_EQ(kt::code(status), 0);
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"fifo", "link", "table"}));
}

// A session leader without a controlling terminal takes the first terminal
// it opens without O_NOCTTY as its own.
TEST_F(Fta, TerminalIsRefusedAndNeverBecomesTheControllingOne)
{
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        if (master >= 0)
            close(master);
        GTEST_SKIP() << "no pseudo-terminals here";
    }
    std::string slave = ptsname(master);
    int status = forked_within(20, [&] {
        CHECK(setsid() > 0);
        errno = 0;
        CHECK(openfta(slave.c_str()) == nullptr);
        CHECK(errno == EACCES);
        errno = 0;
        CHECK(open("/dev/tty", O_RDONLY) == -1);
        CHECK(errno == ENXIO);
        return 0;
    });
    close(master);
    ASSERT_NE(status, -1) << "openfta blocked on a terminal";
    EXPECT_EQ(kt::code(status), 0);
}

TEST_F(Fta, HandleFields)
{
    chmod(path.c_str(), 0640);
    std::string arg = path;
    ftaent *h = openfta(arg.c_str());
    ASSERT_NE(h, nullptr) << strerror(errno);
    arg.assign(arg.size(), 'x'); // the handle keeps its own copy
    EXPECT_STREQ(h->path, path.c_str());
    EXPECT_EQ(h->mode, 0640u);
    EXPECT_STREQ(h->ftapath, tx_name(path).c_str());

    int fl = fcntl(h->lockfd, F_GETFL);
    EXPECT_EQ(fl & O_ACCMODE, O_RDONLY);
    EXPECT_EQ(fl & O_NONBLOCK, 0);
    EXPECT_EQ(lseek(h->lockfd, 0, SEEK_CUR), 0);
    EXPECT_EQ(kt::read_all(h->lockfd), "old content\n");
    struct stat target, lockst;
    ASSERT_EQ(stat(path.c_str(), &target), 0);
    ASSERT_EQ(fstat(h->lockfd, &lockst), 0);
    EXPECT_EQ(lockst.st_ino, target.st_ino);

    EXPECT_EQ(fcntl(h->ftafd, F_GETFL) & O_ACCMODE, O_RDWR);
    struct stat tx, txname;
    ASSERT_EQ(fstat(h->ftafd, &tx), 0);
    ASSERT_EQ(stat(h->ftapath, &txname), 0);
    EXPECT_EQ(tx.st_ino, txname.st_ino);
    EXPECT_NE(tx.st_ino, target.st_ino);
    EXPECT_EQ(tx.st_size, 0);
    EXPECT_EQ(tx.st_mode & 0777 & ~0600, 0u);
    EXPECT_TRUE(put(h->ftafd, "abc"));
    char back[4] = {};
    EXPECT_EQ(pread(h->ftafd, back, 3, 0), 3);
    EXPECT_STREQ(back, "abc");

    EXPECT_FALSE(lockable_from_outside(path));
    EXPECT_EQ(closefta(h, 0), 0);
    EXPECT_TRUE(lockable_from_outside(path));
}

TEST_F(Fta, SecondOpenWouldBlockAndTheFirstStillCommits)
{
    ftaent *h = openfta(path.c_str());
    ASSERT_NE(h, nullptr) << strerror(errno);
    EXPECT_REFUSED(openfta(path.c_str()), EWOULDBLOCK);
    int status = kt::forked([&] {
        errno = 0;
        CHECK(openfta(path.c_str()) == nullptr);
        CHECK(errno == EWOULDBLOCK);
        return 0;
    });
    EXPECT_EQ(kt::code(status), 0);
    ASSERT_TRUE(put(h->ftafd, "new\n"));
    EXPECT_EQ(closefta(h, FTA_COMMIT), 0);
    EXPECT_EQ(kt::read_file(path), "new\n");
}

TEST_F(Fta, CommitKeepsThePermissionBitsWhateverTheUmask)
{
    // The new file gets the old bits, even those the umask would take away
    // at creation; the set-id and sticky bits are not carried over.
    struct Case {
        mode_t before, after;
    } cases[] = {{0757, 0757}, {0604, 0604}, {04755, 0755}, {01777, 0777}, {0, 0}};
    int status = kt::forked([&] {
        umask(077);
        for (const Case &c : cases) {
            kt::write_file(path, "old\n");
            CHECK(chmod(path.c_str(), c.before) == 0);
            ftaent *h = openfta(path.c_str());
            CHECK(h != nullptr);
            CHECK(h->mode == (c.before & 0777));
            std::string ftapath = h->ftapath;
            struct stat tx;
            CHECK(fstat(h->ftafd, &tx) == 0);
            CHECK(put(h->ftafd, "new content\n"));
            CHECK(closefta(h, FTA_COMMIT) == 0);
            struct stat st;
            CHECK(stat(path.c_str(), &st) == 0);
            CHECK((st.st_mode & 07777) == c.after);
            CHECK(st.st_ino == tx.st_ino);
            CHECK(kt::read_file(path) == "new content\n");
            CHECK(!kt::exists(ftapath));
        }
        return 0;
    });
    EXPECT_EQ(kt::code(status), 0);
}

TEST_F(Fta, FlagsChooseCommitOrDiscard)
{
    struct Case {
        int flags;
        bool commit;
    } cases[] = {{0, false}, {0x2, false}, {0x1, true}, {0x3, true}, {~0, true}, {~1, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.flags);
        kt::write_file(path, "old content\n");
        ftaent *h = openfta(path.c_str());
        ASSERT_NE(h, nullptr) << strerror(errno);
        ASSERT_TRUE(put(h->ftafd, "new\n"));
        EXPECT_EQ(closefta(h, c.flags), 0);
        EXPECT_EQ(kt::read_file(path), c.commit ? "new\n" : "old content\n");
        EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"table"}));
        EXPECT_TRUE(lockable_from_outside(path));
    }
}

TEST_F(Fta, OnlyTheHandleItselfCloses)
{
    ftaent *h = openfta(path.c_str());
    ASSERT_NE(h, nullptr) << strerror(errno);
    // A copy holds the same fields at another address: not a transaction.
    ftaent copy = *h;
    EXPECT_FAILS(closefta(&copy, FTA_COMMIT), EINVAL);
    EXPECT_FAILS(closefta(nullptr, FTA_COMMIT), EINVAL);
    EXPECT_TRUE(kt::exists(h->ftapath));
    ASSERT_TRUE(put(h->ftafd, "new\n"));
    EXPECT_EQ(closefta(h, FTA_COMMIT), 0);
    EXPECT_EQ(kt::read_file(path), "new\n");
    EXPECT_FAILS(closefta(h, FTA_COMMIT), EINVAL);
    EXPECT_FAILS(closefta(h, 0), EINVAL);
}

TEST_F(Fta, ForkedChildCannotCloseTheParentsTransaction)
{
    ftaent *h = openfta(path.c_str());
    ASSERT_NE(h, nullptr) << strerror(errno);
    ASSERT_TRUE(put(h->ftafd, "new\n"));
    std::string ftapath = h->ftapath;
    int status = kt::forked([&] {
        errno = 0;
        CHECK(closefta(h, FTA_COMMIT) == -1);
        CHECK(errno == EPERM);
        CHECK(closefta(h, 0) == -1);
        CHECK(errno == EPERM);
        CHECK(kt::read_file(path) == "old content\n");
        // The child's exit handler leaves the parent's file alone.
        exit(0);
    });
    EXPECT_EQ(kt::code(status), 0);
    EXPECT_TRUE(kt::exists(ftapath));
    EXPECT_FALSE(lockable_from_outside(path));
    EXPECT_EQ(closefta(h, FTA_COMMIT), 0);
    EXPECT_EQ(kt::read_file(path), "new\n");
}

// A process killed between openfta and closefta leaves its transaction
// file; in a fresh pid namespace every later run has the same pid. While the
// target is locked no live transaction owns that name, so it is stale.
TEST_F(Fta, LeftoverTransactionFileOfOurPidIsReplaced)
{
    int status = kt::forked([&] {
        std::string stale = tx_name(path);
        kt::write_file(stale, "left by a killed process\n");
        ftaent *h = openfta(path.c_str());
        CHECK(h != nullptr);
        CHECK(h->ftapath == stale);
        CHECK(kt::read_all(h->ftafd).empty());
        CHECK(put(h->ftafd, "new\n"));
        CHECK(closefta(h, FTA_COMMIT) == 0);
        CHECK(kt::read_file(path) == "new\n");
        CHECK(names_in(dir.path()) == std::vector<std::string>{"table"});
        return 0;
    });
    EXPECT_EQ(kt::code(status), 0);
}

// What the transaction's name holds and is not the caller's (another
// user's file or folder, a link) is left alone: the next free name beside
// the target is used, and the handle shows it. Only when every name is
// taken does openfta give EEXIST, and then the target is not left locked.
TEST_F(Fta, WhatIsNotOursAtTheTransactionNameIsPassedBy)
{
    const std::string first = tx_name(path);
    struct Case {
        const char *name;
        std::function<bool()> plant;
    };
    const std::vector<Case> cases = {
        {"a folder", [&] { return mkdir(first.c_str(), 0755) == 0; }},
        {"another user's file",
         [&] {
             kt::write_file(first, "theirs\n");
             return geteuid() != 0 || chown(first.c_str(), 65534, 65534) == 0;
         }},
        {"a symbolic link", [&] { return symlink("table", first.c_str()) == 0; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (std::string(c.name) == "another user's file" && geteuid() != 0)
            continue;
        ASSERT_TRUE(c.plant());
        struct stat planted;
        ASSERT_EQ(lstat(first.c_str(), &planted), 0);
        ftaent *h = openfta(path.c_str());
        ASSERT_NE(h, nullptr) << strerror(errno);
        EXPECT_EQ(std::string(h->ftapath), first + ".1");
        struct stat tx, named;
        ASSERT_EQ(fstat(h->ftafd, &tx), 0);
        ASSERT_EQ(stat(h->ftapath, &named), 0);
        EXPECT_EQ(tx.st_ino, named.st_ino);
        ASSERT_TRUE(put(h->ftafd, "new\n"));
        EXPECT_EQ(closefta(h, FTA_COMMIT), 0);
        EXPECT_EQ(kt::read_file(path), "new\n");
        struct stat after;
        ASSERT_EQ(lstat(first.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, planted.st_ino);
        EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"table", first.substr(dir.path().size() + 1)}));
        rmdir(first.c_str());
        unlink(first.c_str());
    }

    // Every one of the sixteen names taken.
    ASSERT_EQ(mkdir(first.c_str(), 0755), 0);
    for (int i = 1; i < 16; i++)
        ASSERT_EQ(mkdir((first + "." + std::to_string(i)).c_str(), 0755), 0);
    EXPECT_REFUSED(openfta(path.c_str()), EEXIST);
    EXPECT_TRUE(lockable_from_outside(path));
    EXPECT_EQ(names_in(dir.path()).size(), 17u);
}

TEST_F(Fta, ExitRemovesOpenTransactionFiles)
{
    kt::write_file(dir / "second", "second\n");
    for (bool immediate : {false, true}) {
        SCOPED_TRACE(immediate ? "_exitx" : "exit");
        int status = kt::forked([&] {
            ftaent *h = openfta(path.c_str());
            CHECK(h != nullptr);
            CHECK(put(h->ftafd, "half written"));
            CHECK(openfta((dir / "second").c_str()) != nullptr);
            if (immediate)
                _exitx(3);
            exit(3);
        });
        EXPECT_EQ(kt::code(status), 3);
        EXPECT_EQ(kt::read_file(path), "old content\n");
        EXPECT_EQ(kt::read_file(dir / "second"), "second\n");
        EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"second", "table"}));
    }
}

TEST_F(Fta, ExitHandlerOrphansTheTransaction)
{
    ftaent *h = openfta(path.c_str());
    ASSERT_NE(h, nullptr) << strerror(errno);
    std::string ftapath = h->ftapath;
    int status = kt::forked([&] {
        // In the child the transaction is the parent's; it opens its own.
        kt::write_file(dir / "second", "second\n");
        ftaent *mine = openfta((dir / "second").c_str());
        CHECK(mine != nullptr);
        std::string minepath = mine->ftapath;
        CHECK(put(mine->ftafd, "new\n"));
        _docleanup();
        CHECK(!kt::exists(minepath));
        CHECK(kt::exists(ftapath));
        errno = 0;
        CHECK(closefta(mine, FTA_COMMIT) == -1);
        CHECK(errno == EPERM);
        CHECK(kt::read_file(dir / "second") == "second\n");
        return 0;
    });
    EXPECT_EQ(kt::code(status), 0);
    EXPECT_EQ(closefta(h, 0), 0);
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"second", "table"}));
}

TEST_F(Fta, FailedRenameOrUnlinkStillEndsTheTransaction)
{
    ftaent *h = openfta(path.c_str());
    ASSERT_NE(h, nullptr) << strerror(errno);
    std::string ftapath = h->ftapath;
    ASSERT_TRUE(put(h->ftafd, "new\n"));
    // A non-empty directory now holds the name: the rename cannot replace it.
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    kt::write_file(path + "/inside", "x");
    errno = 0;
    EXPECT_EQ(closefta(h, FTA_COMMIT), -1);
    EXPECT_TRUE(errno == EISDIR || errno == ENOTEMPTY || errno == EEXIST) << strerror(errno);
    EXPECT_EQ(kt::read_file(ftapath), "new\n");
    errno = 0;
    EXPECT_EQ(closefta(h, FTA_COMMIT), -1);
    EXPECT_EQ(errno, EINVAL);
    // No longer registered: the exit handler of this process leaves it.
    ASSERT_EQ(unlink(ftapath.c_str()), 0);

    kt::write_file(dir / "other", "other\n");
    h = openfta((dir / "other").c_str());
    ASSERT_NE(h, nullptr) << strerror(errno);
    ASSERT_EQ(unlink(h->ftapath), 0);
    errno = 0;
    EXPECT_EQ(closefta(h, 0), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(lockable_from_outside(dir / "other"));
}

// A lock the file system refuses (ENOLCK) leaves nothing behind.
TEST_F(Fta, RefusedLockLeavesNothing)
{
    int status = kt::forked([&] {
        if (!kt::fail_syscalls({SYS_flock}, ENOLCK))
            return kt::kSkip;
        std::set<int> fds = kt::open_fds();
        errno = 0;
        CHECK(openfta(path.c_str()) == nullptr);
        CHECK(errno == ENOLCK);
        CHECK(kt::open_fds() == fds);
        CHECK(names_in(dir.path()) == std::vector<std::string>{"table"});
        return 0;
    });
    if (kt::code(status) == kt::kSkip)
        GTEST_SKIP() << "no seccomp filters here";
    EXPECT_EQ(kt::code(status), 0);
}

TEST_F(Fta, NoMemoryForTheEntry)
{
    if (!kt::failmalloc::available)
        GTEST_SKIP() << "the sanitizer's allocator cannot be made to fail";
    int status = kt::forked([&] {
        std::set<int> fds = kt::open_fds();
        kt::failmalloc::fail_all();
        ftaent *h = openfta(path.c_str());
        int err = errno;
        kt::failmalloc::off();
        CHECK(h == nullptr);
        CHECK(err == ENOMEM);
        CHECK(kt::open_fds() == fds);
        CHECK(names_in(dir.path()) == std::vector<std::string>{"table"});
        CHECK(lockable_from_outside(path));
        return 0;
    });
    EXPECT_EQ(kt::code(status), 0);
}

// One step of a counter kept in the file: the value read through the lock,
// plus one, committed.
bool add_one(const std::string &via)
{
    ftaent *h = openfta(via.c_str());
    if (h == nullptr)
        return false;
    int value = atoi(kt::read_all(h->lockfd).c_str());
    return put(h->ftafd, std::to_string(value + 1)) && closefta(h, FTA_COMMIT) == 0;
}

// A second name of the file: a symbolic link, or a hard link that keeps the
// old file linked after a commit. One process has opened the file and waits
// to lock it while another commits; the waiter must find that the name now
// holds another file and start over on it, or the first update is lost. A
// commit through a link replaces the file it leads to, and the link stays.
TEST_F(Fta, SecondNameOfTheFileLosesNoUpdate)
{
    const std::string hard = dir / "hard", link = dir / "links/table";
    ASSERT_EQ(mkdir((dir / "links").c_str(), 0755), 0);
    struct Case {
        const char *name;
        bool hard_link;
        std::string waiter, committer;
    };
    const std::vector<Case> cases = {
        {"hard link beside, both through the name", true, path, path},
        {"waiter through the name, commit through a link", false, path, link},
        {"waiter through a link, commit through the name", false, link, path},
        {"both through a link", false, link, link},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        unlink(hard.c_str());
        unlink(link.c_str());
        kt::write_file(path, "0");
        if (c.hard_link)
            ASSERT_EQ(::link(path.c_str(), hard.c_str()), 0);
        else
            ASSERT_EQ(symlink("../table", link.c_str()), 0);

        pid_t waiter = kt::start_held_at_flock([&] { return add_one(c.waiter) ? 0 : 1; });
        if (waiter == -1)
            GTEST_SKIP() << "ptrace is not allowed here";
        EXPECT_TRUE(add_one(c.committer)) << strerror(errno);
        ASSERT_EQ(ptrace(PTRACE_DETACH, waiter, nullptr, 0), 0);
        EXPECT_EQ(kt::code(kt::reap(waiter)), 0);

        EXPECT_EQ(kt::read_file(path), "2");
        // A commit replaces the file: another hard link keeps the old one.
        if (c.hard_link)
            EXPECT_EQ(kt::read_file(hard), "0");
        struct stat st;
        if (!c.hard_link) {
            ASSERT_EQ(lstat(link.c_str(), &st), 0);
            EXPECT_TRUE(S_ISLNK(st.st_mode)) << "a commit replaced the link with a file";
            EXPECT_EQ(kt::read_file(link), "2");
        }
        std::vector<std::string> want = {"links", "table"};
        if (c.hard_link)
            want.insert(want.begin(), "hard");
        EXPECT_EQ(names_in(dir.path()), want);
        EXPECT_EQ(names_in(dir / "links"), c.hard_link ? std::vector<std::string>{}
                                                       : std::vector<std::string>{"table"});
    }
}

// A child forked after openfta keeps copies of both descriptors, and with
// them the open file that holds the lock: closefta must release the lock
// itself, or the old file stays locked for as long as the child lives.
TEST_F(Fta, ChildHoldingTheDescriptorsKeepsNoLock)
{
    for (bool commit : {true, false}) {
        SCOPED_TRACE(commit ? "commit" : "discard");
        kt::write_file(path, "old content\n");
        int status = kt::forked([&] {
            int old = open(path.c_str(), O_RDONLY);
            CHECK(old >= 0);
            ftaent *h = openfta(path.c_str());
            CHECK(h != nullptr);
            kt::Pipe hold;
            pid_t child = kt::start([&] {
                hold.close_w();
                hold.wait_eof();
                return 0;
            });
            hold.close_r();
            CHECK(put(h->ftafd, "new\n"));
            CHECK(closefta(h, commit ? FTA_COMMIT : 0) == 0);
            bool free = flock(old, LOCK_EX | LOCK_NB) == 0;
            flock(old, LOCK_UN);
            ftaent *again = commit ? nullptr : openfta(path.c_str());
            bool reopened = commit || again != nullptr;
            if (again != nullptr)
                closefta(again, 0);
            hold.close_w();
            CHECK(kt::code(kt::reap(child)) == 0);
            CHECK(free);
            CHECK(reopened);
            return 0;
        });
        EXPECT_EQ(kt::code(status), 0);
    }
}

// A relative path names the file in the folder openfta was called in; the
// commit and the exit handler must reach that file from any other folder,
// and leave alone the files of the same names there.
TEST_F(Fta, RelativePathSurvivesAChangeOfFolder)
{
    const std::string a = dir / "a", b = dir / "b";
    ASSERT_EQ(mkdir(a.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(b.c_str(), 0755), 0);
    for (bool commit : {true, false}) {
        SCOPED_TRACE(commit ? "commit" : "exit with the transaction open");
        kt::write_file(a + "/table", "a, old\n");
        kt::write_file(b + "/table", "b, decoy\n");
        int status = kt::forked([&] {
            CHECK(chdir(a.c_str()) == 0);
            ftaent *h = openfta("table");
            CHECK(h != nullptr);
            std::string decoy = b + "/" + h->ftapath;
            CHECK(put(h->ftafd, "a, new\n"));
            CHECK(chdir(b.c_str()) == 0);
            kt::write_file(decoy, "b, decoy transaction\n");
            if (!commit)
                exit(0);
            CHECK(closefta(h, FTA_COMMIT) == 0);
            return 0;
        });
        EXPECT_EQ(kt::code(status), 0);
        EXPECT_EQ(kt::read_file(a + "/table"), commit ? "a, new\n" : "a, old\n");
        EXPECT_EQ(names_in(a), std::vector<std::string>{"table"});
        EXPECT_EQ(kt::read_file(b + "/table"), "b, decoy\n");
        EXPECT_EQ(names_in(b).size(), 2u) << "the decoy transaction file went";
        for (const std::string &f : names_in(b))
            if (f != "table")
                unlink((b + "/" + f).c_str());
    }
}

// Version n of the content: a header naming n and its length, then a body
// whose bytes depend on n, so any mix of two versions or a cut is caught.
std::string version(int n)
{
    size_t len = (size_t)(n * 7919) % 24000 + 1;
    std::string s = "v" + std::to_string(n) + " " + std::to_string(len) + "\n";
    for (size_t i = 0; i < len; i++)
        s += (char)('a' + (n + i) % 26);
    return s + "\nend " + std::to_string(n) + "\n";
}

bool whole_version(const std::string &s, int &n)
{
    if (s.empty() || s[0] != 'v')
        return false;
    n = atoi(s.c_str() + 1);
    return n >= 0 && s == version(n);
}

TEST_F(Fta, ReadersSeeOnlyWholeVersions)
{
    constexpr int kCommits = 500;
    kt::write_file(path, version(0));
    int started[2], done[2];
    ASSERT_EQ(pipe(started), 0);
    ASSERT_EQ(pipe(done), 0);
    fflush(nullptr);
    pid_t reader = fork();
    if (reader == 0) {
        close(started[0]);
        close(done[1]);
        fcntl(done[0], F_SETFL, O_NONBLOCK);
        int reads = 0, last = -1, n = -1;
        for (bool finished = false; !finished;) {
            char c;
            // Read once more after the writer is done, to see its last one.
            finished = read(done[0], &c, 1) == 0;
            int fd = open(path.c_str(), O_RDONLY);
            if (fd < 0) {
                fprintf(stderr, "open: %s\n", strerror(errno));
                _exit(1);
            }
            std::string s = kt::read_all(fd);
            close(fd);
            if (!whole_version(s, n)) {
                fprintf(stderr, "read %zu bytes, not a whole version: %.40s\n", s.size(), s.c_str());
                _exit(1);
            }
            if (n < last) {
                fprintf(stderr, "version %d after %d\n", n, last);
                _exit(1);
            }
            last = n;
            if (++reads == 1 && write(started[1], "r", 1) != 1)
                _exit(1);
        }
        _exit(last == kCommits ? 0 : 2);
    }
    close(started[1]);
    close(done[0]);
    char c;
    ASSERT_EQ(read(started[0], &c, 1), 1);
    for (int n = 1; n <= kCommits; n++) {
        ftaent *h = openfta(path.c_str());
        ASSERT_NE(h, nullptr) << strerror(errno);
        ASSERT_EQ(kt::read_all(h->lockfd), version(n - 1));
        ASSERT_TRUE(put(h->ftafd, version(n)));
        ASSERT_EQ(closefta(h, FTA_COMMIT), 0) << strerror(errno);
    }
    close(done[1]);
    close(started[0]);
    int status = 0;
    waitpid(reader, &status, 0);
    EXPECT_EQ(kt::code(status), 0);
}

TEST_F(Fta, ConcurrentWritersLoseNoUpdate)
{
    // Each writer adds one to a counter under the transaction's lock; one
    // that locked a file already replaced would add to a stale value.
    constexpr int kWriters = 6, kRounds = 150;
    kt::write_file(path, "0");
    auto statuses = kt::all_at_once(kWriters, [&](int) {
        for (int done = 0; done < kRounds;) {
            ftaent *h = openfta(path.c_str());
            if (h == nullptr) {
                if (errno != EWOULDBLOCK)
                    return 2;
                sched_yield();
                continue;
            }
            int value = atoi(kt::read_all(h->lockfd).c_str());
            if (!put(h->ftafd, std::to_string(value + 1)) || closefta(h, FTA_COMMIT) != 0)
                return 3;
            done++;
        }
        return 0;
    });
    for (int status : statuses)
        EXPECT_EQ(kt::code(status), 0);
    EXPECT_EQ(kt::read_file(path), std::to_string(kWriters * kRounds));
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"table"}));
}

} // namespace

namespace {

// The system follows 40 links in a row and no more; a commit through the
// chain replaces the file at its end and leaves every link a link.
TEST_F(Fta, ChainOfFortyLinksIsFollowedAndFortyOneIsNot)
{
    for (int links : {40, 41}) {
        SCOPED_TRACE(std::to_string(links) + " links");
        kt::write_file(path, "old content\n");
        std::string prev = "table";
        for (int i = 1; i <= links; i++) {
            std::string name = "l" + std::to_string(links) + "-" + std::to_string(i);
            ASSERT_EQ(symlink(prev.c_str(), (dir / name).c_str()), 0);
            prev = name;
        }
        std::string head = dir / prev;
        if (links == 41) {
            EXPECT_REFUSED(openfta(head.c_str()), ELOOP);
            continue;
        }
        ftaent *h = openfta(head.c_str());
        ASSERT_NE(h, nullptr) << strerror(errno);
        EXPECT_STREQ(h->path, head.c_str());
        ASSERT_TRUE(put(h->ftafd, "new\n"));
        EXPECT_EQ(closefta(h, FTA_COMMIT), 0);
        EXPECT_EQ(kt::read_file(path), "new\n");
        struct stat st;
        ASSERT_EQ(lstat(head.c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
    }
}

// The holder of the lock removes the file and makes it again before it
// lets go: the waiter finds the name holds another file and opens that.
TEST_F(Fta, TargetMadeAgainWhileWaitingForTheLockIsOpenedAnew)
{
    ftaent *holder = openfta(path.c_str());
    ASSERT_NE(holder, nullptr) << strerror(errno);
    pid_t waiter = kt::start_held_at_flock([&] { return add_one(path) ? 0 : 1; });
    if (waiter == -1) {
        closefta(holder, 0);
        GTEST_SKIP() << "ptrace is not allowed here";
    }
    ASSERT_EQ(unlink(path.c_str()), 0);
    kt::write_file(path, "41");
    EXPECT_EQ(closefta(holder, 0), 0);
    ASSERT_EQ(ptrace(PTRACE_DETACH, waiter, nullptr, 0), 0);
    EXPECT_EQ(kt::code(kt::reap(waiter)), 0);
    EXPECT_EQ(kt::read_file(path), "42");
}

// A relative name is never joined to the working folder: the transaction
// works in a folder whose full name is longer than the system takes. The
// transaction file's own name may be as long as a name in a folder may be
// (255 bytes); one byte more is refused, with nothing left behind.
TEST_F(Fta, DeepFolderWorksAndTheLongestNameIsTheSystems)
{
    struct Case {
        const char *name;
        size_t length; // of the transaction file's name
        int err;
    } cases[] = {
        {"transaction name of 255", 255, 0},
        {"transaction name of 256", 256, ENAMETOOLONG},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int status = kt::forked([&] {
            // The transaction file is named after the child's pid, whose
            // digits need not be as many as the test's.
            const std::string suffix = "-fta" + std::to_string(getpid());
            CHECK(chdir(dir.path().c_str()) == 0);
            size_t depth = dir.path().size();
            const std::string part(200, 'd');
            int levels = 0;
            while (depth <= PATH_MAX + 200) {
                if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
                    return 2;
                CHECK(chdir(part.c_str()) == 0);
                depth += 1 + part.size();
                levels++;
            }
            std::string name(c.length - suffix.size(), 'n');
            int rc = [&] {
                kt::write_file(name, "old\n");
                errno = 0;
                ftaent *h = openfta(name.c_str());
                if (c.err != 0) {
                    CHECK(h == nullptr);
                    CHECK(errno == c.err);
                    CHECK(names_in(".") == std::vector<std::string>{name});
                    return 0;
                }
                CHECK(h != nullptr);
                CHECK(strlen(h->ftapath) == c.length);
                CHECK(put(h->ftafd, "new\n"));
                CHECK(closefta(h, FTA_COMMIT) == 0);
                CHECK(kt::read_file(name) == "new\n");
                CHECK(names_in(".") == std::vector<std::string>{name});
                return 0;
            }();
            // The scratch folder's removal walks by full names, which are
            // too long here: the folders go from the inside.
            unlink(name.c_str());
            for (; levels > 0; levels--)
                if (chdir("..") != 0 || rmdir(part.c_str()) != 0)
                    break;
            return rc;
        });
        EXPECT_EQ(kt::code(status), 0);
    }
}

} // namespace
