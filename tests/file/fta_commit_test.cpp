// What a commit puts on disk and in what order, what a refused commit
// answers, and what the new file carries over from the old one.
#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <array>
#include <initializer_list>
#include <sstream>

#include "syscall_fault.h"
#include "testutil.h"

namespace {

constexpr uid_t kNobody = 65534;

const std::string kProbe = std::string(KAVREL_HELPERS_DIR) + "/fta_probe.d/fta_probe";

bool put(int fd, const std::string &s)
{
    return write(fd, s.data(), s.size()) == (ssize_t)s.size();
}

// Sets or clears the immutable flag of a file or folder; false where the
// file system has no such flag.
bool immutable(const std::string &path, bool on)
{
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    int flags = 0;
    bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    ok = ok && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    close(fd);
    return ok;
}

bool as_nobody()
{
    return setgroups(0, nullptr) == 0 && setgid(kNobody) == 0 && setuid(kNobody) == 0;
}

class FtaCommit : public kt::Clean {
protected:
    void SetUp() override
    {
        kt::Clean::SetUp();
        kt::write_file(path, "old content\n");
    }
    kt::ScratchDir dir;
    std::string path = dir / "table";
};

// The calls of one commit that matter for a crash, as a tracer sees them:
// the new file's mode and data reach the disk before the rename publishes
// it, and with FTA_SYNC the folder's entry follows. A discard syncs
// nothing.
TEST_F(FtaCommit, DataAndModeReachTheDiskBeforeTheRename)
{
    struct Case {
        int flags;
        const char *want;
    } cases[] = {
        {FTA_COMMIT, "fchmod(tx) fsync(tx) rename "},
        {FTA_COMMIT | FTA_SYNC, "fchmod(tx) fsync(tx) rename fsync(folder) "},
        {0, ""},
        {FTA_SYNC, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.flags);
        kt::write_file(path, "old content\n");
        const std::string trace = dir / "trace";
        kt::Run r = kt::run({"strace", "-f", "-qq", "-y", "-o", trace, "-e",
                             "trace=fchmod,fsync,fdatasync,rename,renameat,renameat2", kProbe, path,
                             std::to_string(c.flags)});
        if (kt::code(r.status) == 127)
            GTEST_SKIP() << "no strace here";
        ASSERT_EQ(kt::code(r.status), 0) << r.err;
        EXPECT_EQ(r.out, "0 0\n");
        std::istringstream lines(kt::read_file(trace));
        unlink(trace.c_str());
        std::string seen;
        for (std::string line; std::getline(lines, line);) {
            if (line.find("-fta") == std::string::npos && line.find('<' + dir.path() + '>') == std::string::npos)
                continue; // the C library's own, at start-up
            // "<pid>  <call>(<arguments>) = <result>"
            size_t at = line.find_first_not_of(' ', line.find(' '));
            std::string call = line.substr(at, line.find('(') - at);
            if (call.rfind("rename", 0) == 0)
                seen += "rename ";
            else
                seen += call + (line.find("-fta") != std::string::npos ? "(tx) " : "(folder) ");
        }
        EXPECT_EQ(seen, c.want);
        EXPECT_EQ(kt::read_file(path), c.flags & FTA_COMMIT ? "new\n" : "old content\n");
    }
}

// A sync that fails (a disk that gave up) is a failed commit: the target
// keeps its old content, and nothing is left beside it.
TEST_F(FtaCommit, FailedSyncLeavesTheOldContent)
{
    for (int flags : {FTA_COMMIT, FTA_COMMIT | FTA_SYNC}) {
        SCOPED_TRACE(flags);
        int status = kt::forked([&] {
            ftaent *h = openfta(path.c_str());
            CHECK(h != nullptr);
            CHECK(put(h->ftafd, "new\n"));
            if (!kt::fail_syscalls({SYS_fsync, SYS_fdatasync}, EIO))
                return kt::kSkip;
            errno = 0;
            CHECK(closefta(h, flags) == -1);
            CHECK(errno == EIO);
            CHECK(kt::read_file(path) == "old content\n");
            CHECK(kt::names_in(dir.path()) == std::vector<std::string>{"table"});
            errno = 0;
            CHECK(closefta(h, 0) == -1 && errno == EINVAL);
            return 0;
        });
        if (kt::code(status) == kt::kSkip)
            GTEST_SKIP() << "no seccomp filters here";
        EXPECT_EQ(kt::code(status), 0);
    }
}

// EPERM from closefta means "another process's transaction, nothing
// changed, the handle is still there". A rename or removal that the system
// refuses with its own EPERM frees the handle, so it must answer otherwise:
// a caller that took it for the other EPERM would close a freed handle.
TEST_F(FtaCommit, RefusedRenameOrRemovalIsNeverEperm)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, for immutable files and another user";
    const std::string sticky = dir / "sticky";
    ASSERT_EQ(mkdir(sticky.c_str(), 0777), 0);
    ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string roots = sticky + "/roots";
    kt::write_file(roots, "root's\n", 0666);
    struct Case {
        const char *name;
        std::string target, frozen; // frozen: made immutable after openfta
        bool nobody;
        int flags;
    };
    const std::vector<Case> cases = {
        {"another user's file in a sticky folder", roots, "", true, FTA_COMMIT},
        {"target made immutable", path, path, false, FTA_COMMIT},
        {"folder made immutable, commit", path, dir.path(), false, FTA_COMMIT},
        {"folder made immutable, discard", path, dir.path(), false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = kt::read_file(c.target);
        std::string ftapath;
        kt::Pipe names;
        int status = kt::forked([&] {
            names.close_r();
            if (c.nobody && !as_nobody())
                return 125;
            ftaent *h = openfta(c.target.c_str());
            CHECK(h != nullptr);
            kt::report(names.w, h->ftapath);
            CHECK(put(h->ftafd, "new\n"));
            if (!c.frozen.empty() && !immutable(c.frozen, true))
                return kt::kSkip;
            errno = 0;
            int rc = closefta(h, c.flags);
            int err = errno;
            if (!c.frozen.empty())
                immutable(c.frozen, false);
            CHECK(rc == -1);
            CHECK(err == EACCES);
            errno = 0;
            CHECK(closefta(h, c.flags) == -1 && errno == EINVAL);
            return 0;
        });
        names.close_w();
        ftapath = kt::read_all(names.r);
        if (!ftapath.empty())
            ftapath.pop_back();
        if (kt::code(status) == kt::kSkip)
            GTEST_SKIP() << "no immutable flag on this file system";
        EXPECT_EQ(kt::code(status), 0);
        EXPECT_EQ(kt::read_file(c.target), before);
        // What the refused call could not remove stays; nothing else does.
        EXPECT_TRUE(kt::exists(ftapath)) << ftapath;
        unlink(ftapath.c_str());
    }
}

// The new file gets the old one's owner and group where the caller may
// give them; a caller that may not goes on with its own, and the commit
// still succeeds.
TEST_F(FtaCommit, OwnerAndGroupAreKeptWhereTheCallerMayGiveThem)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to own files of another user and to be one";
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    struct Case {
        const char *name;
        uid_t uid;
        gid_t gid;
        mode_t mode;
        bool nobody;           // the caller
        uid_t want_uid, want_gid;
    } cases[] = {
        {"root edits nobody's file", kNobody, kNobody, 0640, false, kNobody, kNobody},
        {"root edits a file of nobody's group", 0, kNobody, 0660, false, 0, kNobody},
        {"nobody edits root's file", 0, 0, 0666, true, kNobody, kNobody},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kt::write_file(path, "old content\n");
        ASSERT_EQ(chown(path.c_str(), c.uid, c.gid), 0);
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        int status = kt::forked([&] {
            if (c.nobody && !as_nobody())
                return 125;
            ftaent *h = openfta(path.c_str());
            CHECK(h != nullptr);
            CHECK(put(h->ftafd, "new\n"));
            CHECK(closefta(h, FTA_COMMIT) == 0);
            return 0;
        });
        EXPECT_EQ(kt::code(status), 0);
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, c.want_uid);
        EXPECT_EQ(st.st_gid, c.want_gid);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        EXPECT_EQ(kt::read_file(path), "new\n");
    }
}

// An access ACL in the format the kernel keeps it: a version word, then
// (tag, permissions, id) entries sorted by tag.
std::string acl(std::initializer_list<std::array<unsigned, 3>> entries)
{
    std::string s;
    auto add = [&](uint32_t v, int bytes) {
        for (int i = 0; i < bytes; i++)
            s += (char)((v >> (8 * i)) & 0xff);
    };
    add(2, 4);
    for (const auto &e : entries) {
        add(e[0], 2);
        add(e[1], 2);
        add(e[2], 4);
    }
    return s;
}

constexpr unsigned kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kMask = 0x10, kOther = 0x20;
constexpr unsigned kNoId = 0xffffffffu;

std::string xattr_of(const std::string &path, const char *name)
{
    char buf[1024];
    ssize_t n = getxattr(path.c_str(), name, buf, sizeof buf);
    return n < 0 ? "errno " + std::to_string(errno) : std::string(buf, (size_t)n);
}

// A commit grants neither more nor less access than the old file did: its
// access ACL comes over whole (the group bits are the mask then), and a
// file without one gets none, even in a folder whose default ACL would
// give the new file one.
TEST_F(FtaCommit, AccessAclComesOverAndNoOtherIsAdded)
{
    const std::string access = acl({{kUserObj, 6, kNoId}, {kUser, 4, kNobody}, {kGroupObj, 5, kNoId},
                                    {kMask, 5, kNoId}, {kOther, 0, kNoId}});
    if (setxattr(path.c_str(), "system.posix_acl_access", access.data(), access.size(), 0) != 0)
        GTEST_SKIP() << "no ACLs here: " << strerror(errno);
    const std::string plain = dir / "plain";
    kt::write_file(plain, "old content\n");
    ASSERT_EQ(chmod(plain.c_str(), 0604), 0);
    const std::string dflt = acl({{kUserObj, 7, kNoId}, {kUser, 7, kNobody}, {kGroupObj, 7, kNoId},
                                  {kMask, 7, kNoId}, {kOther, 7, kNoId}});
    ASSERT_EQ(setxattr(dir.path().c_str(), "system.posix_acl_default", dflt.data(), dflt.size(), 0), 0);
    for (const std::string &p : {path, plain}) {
        SCOPED_TRACE(p);
        const std::string before = xattr_of(p, "system.posix_acl_access");
        struct stat old;
        ASSERT_EQ(stat(p.c_str(), &old), 0);
        ftaent *h = openfta(p.c_str());
        ASSERT_NE(h, nullptr) << strerror(errno);
        ASSERT_TRUE(put(h->ftafd, "new\n"));
        ASSERT_EQ(closefta(h, FTA_COMMIT), 0) << strerror(errno);
        EXPECT_EQ(xattr_of(p, "system.posix_acl_access"), before);
        struct stat now;
        ASSERT_EQ(stat(p.c_str(), &now), 0);
        EXPECT_EQ(now.st_mode & 07777, old.st_mode & 07777);
        EXPECT_EQ(kt::read_file(p), "new\n");
    }
    EXPECT_EQ(xattr_of(plain, "system.posix_acl_access"), "errno " + std::to_string(ENODATA));
}

// While it holds the lock, a transaction clears the transaction files of
// its target that dead processes of the caller's user left: every commit
// in flight at a power loss, and every process killed mid-way, leaves one.
TEST_F(FtaCommit, StaleTransactionFilesOfDeadProcessesGo)
{
    const std::string dead = std::to_string(kt::dead_pid()), dead2 = std::to_string(kt::dead_pid());
    const std::string live = std::to_string(getppid());
    struct Case {
        std::string name;
        char kind; // f: a file of ours, n: nobody's file, d: a folder
        bool stays;
    };
    std::vector<Case> cases = {
        {"table-fta" + dead, 'f', false},
        {"table-fta" + dead2 + ".3", 'f', false},
        {"table-fta" + live, 'f', true},
        {"table-fta" + live + ".1", 'f', true},
        {"table-fta" + dead + ".1", 'd', true},
        {"table-fta0" + dead, 'f', true},
        {"table-fta" + dead + "x", 'f', true},
        {"table-fta" + dead + ".", 'f', true},
        {"table-fta0", 'f', true},
        {"table-fta", 'f', true},
        {"other-fta" + dead, 'f', true},
    };
    if (geteuid() == 0)
        cases.push_back({"table-fta" + dead + ".2", 'n', true});
    for (const Case &c : cases) {
        if (c.kind == 'd')
            ASSERT_EQ(mkdir((dir / c.name).c_str(), 0755), 0);
        else
            kt::write_file(dir / c.name, "left behind\n");
        if (c.kind == 'n')
            ASSERT_EQ(chown((dir / c.name).c_str(), kNobody, kNobody), 0);
    }
    ftaent *h = openfta(path.c_str());
    ASSERT_NE(h, nullptr) << strerror(errno);
    for (const Case &c : cases)
        EXPECT_EQ(kt::exists(dir / c.name), c.stays) << c.name;
    EXPECT_EQ(closefta(h, 0), 0);
}

// A target past 2 GiB opens, and the transaction file takes content past
// 2 GiB and a length past 4 GiB (sparse: nothing of it is written but one
// byte), which the commit puts in place.
TEST_F(FtaCommit, TargetsAndContentPastTwoAndFourGiB)
{
    constexpr off_t kGiB = 1024LL * 1024 * 1024;
    ASSERT_EQ(truncate(path.c_str(), 3 * kGiB), 0);
    ftaent *h = openfta(path.c_str());
    ASSERT_NE(h, nullptr) << strerror(errno);
    EXPECT_EQ(lseek(h->lockfd, 0, SEEK_END), 3 * kGiB);
    EXPECT_EQ(pwrite(h->ftafd, "x", 1, 2 * kGiB + 5), 1) << strerror(errno);
    EXPECT_EQ(ftruncate(h->ftafd, 5 * kGiB), 0) << strerror(errno);
    EXPECT_EQ(closefta(h, FTA_COMMIT), 0) << strerror(errno);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 5 * kGiB);
    char c = 0;
    int fd = open(path.c_str(), O_RDONLY);
    EXPECT_EQ(pread(fd, &c, 1, 2 * kGiB + 5), 1);
    close(fd);
    EXPECT_EQ(c, 'x');
}

} // namespace
