// What a commit puts on disk and in what order, what a refused commit
// answers, and what the new file carries over from the old one.
#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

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

} // namespace
