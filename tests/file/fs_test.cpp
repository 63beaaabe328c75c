// The pid files, transactions and temporary files on the file systems real
// machines have: ext4, XFS with inode numbers above 2^32, tmpfs, overlayfs,
// one without room and one mounted read-only; targets and contents past
// 2 GiB and 4 GiB; a commit that keeps who may read the file; and removals
// and renames that an immutable folder refuses. Each case gets a file
// system of its own in a private mount namespace.
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>

#include "fsimage.h"
#include "testutil.h"

namespace {

using kt::Fs;
using kt::FsImage;

constexpr unsigned long long kHighInode = 1ull << 32;
constexpr off_t kGiB = 1ll << 30;
const std::string kOld = "old content\n";

// On the XFS image every file of the working folder must have an inode
// number above 2^32, or the case shows nothing.
bool high(const FsImage &img, const struct stat &st)
{
    if (img.kind() != Fs::Xfs64 || static_cast<unsigned long long>(st.st_ino) >= kHighInode)
        return true;
    fprintf(stderr, "the XFS image gave inode %llu, below 2^32\n",
            static_cast<unsigned long long>(st.st_ino));
    return false;
}

bool high(const FsImage &img, const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && high(img, st);
}

bool high_fd(const FsImage &img, int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && high(img, st);
}

// What every case starts from: a target of the transactions and a stale pid
// file (on overlayfs both in the lower layer, so that a change copies up).
void seed(const std::string &d)
{
    kt::write_file(d + "/conf", kOld, 0640);
    chmod((d + "/conf").c_str(), 0640);
    kt::write_file(d + "/stale.pid", kt::pid_record(kt::dead_pid()));
}

bool no_transaction_files(const std::string &d)
{
    for (const std::string &n : kt::names_in(d))
        if (n.find("-fta") != std::string::npos) {
            fprintf(stderr, "left behind: %s/%s\n", d.c_str(), n.c_str());
            return false;
        }
    return true;
}

bool names_are(const std::string &d, std::vector<std::string> want)
{
    std::sort(want.begin(), want.end());
    std::vector<std::string> got = kt::names_in(d);
    if (got == want)
        return true;
    std::string s;
    for (const std::string &n : got)
        s += " " + n;
    fprintf(stderr, "%s holds:%s\n", d.c_str(), s.c_str());
    return false;
}

std::string name_in(const std::string &d, bool absolute, const char *n)
{
    return absolute ? d + "/" + n : std::string(n);
}

// The pid files, by relative and absolute name: a new one, a stale one
// taken over and one removed at once; at exit the rest go.
int pid_files(FsImage &img)
{
    const std::string d = img.dir();
    for (bool absolute : {false, true}) {
        if (!kt::exists(d + "/stale.pid"))
            kt::write_file(d + "/stale.pid", kt::pid_record(kt::dead_pid()));
        int rc = kt::code(kt::forked([&] {
            CHECK(chdir(d.c_str()) == 0);
            std::string fresh = name_in(d, absolute, "fresh.pid");
            std::string stale = name_in(d, absolute, "stale.pid");
            std::string gone = name_in(d, absolute, "gone.pid");
            CHECK(pidflock(fresh.c_str(), PIDF_CREATE) == 0);
            CHECK(kt::read_file(d + "/fresh.pid") == kt::pid_record(getpid()));
            CHECK(high(img, d + "/fresh.pid"));
            CHECK(pidfstat(fresh.c_str()) == getpid());
            CHECK(pidflock(stale.c_str(), PIDF_CREATE) == 0);
            CHECK(pidfstat(stale.c_str()) == getpid());
            CHECK(pidflock(gone.c_str(), PIDF_CREATE) == 0);
            CHECK(pidflock(gone.c_str(), PIDF_REMOVE) == 0);
            CHECK(!kt::exists(d + "/gone.pid"));
            exit(0);
        }));
        CHECK(rc == 0);
        CHECK(names_are(d, {"conf"}));
    }
    return 0;
}

// Transactions by relative and absolute name: committed (with and without
// the folder's sync), discarded, and left open at exit.
int transactions(FsImage &img)
{
    const std::string d = img.dir();
    const std::string target = d + "/conf";
    std::string want = kOld;
    for (bool absolute : {false, true}) {
        const std::string name = name_in(d, absolute, "conf");
        for (int flags : {FTA_COMMIT, FTA_COMMIT | FTA_SYNC}) {
            std::string next = want + "and " + std::to_string(flags) + "\n";
            int rc = kt::code(kt::forked([&] {
                CHECK(chdir(d.c_str()) == 0);
                ftaent *h = openfta(name.c_str());
                CHECK(h != nullptr);
                CHECK(high_fd(img, h->lockfd));
                CHECK(high_fd(img, h->ftafd));
                CHECK(h->mode == 0640);
                CHECK(kt::read_all(h->lockfd) == want);
                // The transaction file lies beside the target, under the
                // name ftapath shows.
                std::string tx = h->ftapath;
                CHECK(tx.compare(0, name.size(), name) == 0);
                struct stat a, b;
                CHECK(stat(tx.c_str(), &a) == 0 && fstat(h->ftafd, &b) == 0);
                CHECK(a.st_ino == b.st_ino && a.st_dev == b.st_dev);
                CHECK(write(h->ftafd, next.data(), next.size()) == (ssize_t)next.size());
                CHECK(closefta(h, flags) == 0);
                exit(0);
            }));
            CHECK(rc == 0);
            CHECK(kt::read_file(target) == next);
            struct stat st;
            CHECK(stat(target.c_str(), &st) == 0 && (st.st_mode & 07777) == 0640);
            CHECK(high(img, st));
            CHECK(no_transaction_files(d));
            want = next;
        }
        for (bool closed : {true, false}) {
            int rc = kt::code(kt::forked([&] {
                CHECK(chdir(d.c_str()) == 0);
                ftaent *h = openfta(name.c_str());
                CHECK(h != nullptr);
                CHECK(write(h->ftafd, "dropped\n", 8) == 8);
                if (closed)
                    CHECK(closefta(h, 0) == 0);
                exit(0);
            }));
            CHECK(rc == 0);
            CHECK(kt::read_file(target) == want);
            CHECK(no_transaction_files(d));
        }
    }
    return 0;
}

// Named temporary files by relative and absolute folder, released, kept and
// left for the exit; anonymous ones in the folder and through TMPDIR.
int temporary_files(FsImage &img)
{
    const std::string d = img.dir();
    for (bool absolute : {false, true}) {
        int rc = kt::code(kt::forked([&] {
            CHECK(chdir(d.c_str()) == 0);
            std::string dir = absolute ? d : ".";
            char a[PATH_MAX], b[PATH_MAX], c[PATH_MAX];
            int fa = tmpnfd(dir.c_str(), "job", a, 0640);
            CHECK(fa >= 0);
            CHECK(std::string(a).compare(0, dir.size() + 4, dir + "/job") == 0);
            CHECK(strlen(a) == dir.size() + 4 + 5);
            struct stat st;
            CHECK(stat(a, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) == 0640);
            CHECK(high(img, st));
            CHECK(write(fa, "x", 1) == 1);
            CHECK(tmpnfd(dir.c_str(), "job", b, 0600) >= 0);
            CHECK(tmpnfd(dir.c_str(), "job", c, 0600) >= 0);
            CHECK(strcmp(a, b) != 0 && strcmp(b, c) != 0 && strcmp(a, c) != 0);
            CHECK(tmpnclr(a, TMPN_UNLINK) == 0);
            CHECK(!kt::exists(a));
            CHECK(tmpnclr(b, 0) == 0);
            CHECK(kt::exists(b));

            // Anonymous: no name left, and made here, not in /tmp.
            struct stat tmp;
            CHECK(stat("/tmp", &tmp) == 0);
            int fn = tmpnfd(dir.c_str(), nullptr, nullptr, 0);
            CHECK(fn >= 0);
            CHECK(fstat(fn, &st) == 0 && st.st_nlink == 0 && st.st_dev != tmp.st_dev);
            CHECK(high(img, st));
            CHECK(setenv("TMPDIR", d.c_str(), 1) == 0);
            int ft = tmpfd();
            CHECK(ft >= 0);
            CHECK(fstat(ft, &st) == 0 && st.st_nlink == 0 && st.st_dev != tmp.st_dev);
            CHECK(write(ft, "y", 1) == 1 && pread(ft, a, 1, 0) == 1 && a[0] == 'y');
            exit(0);
        }));
        CHECK(rc == 0);
        // The one released with its file kept is all that remains.
        std::vector<std::string> left;
        for (const std::string &n : kt::names_in(d))
            if (n.compare(0, 3, "job") == 0)
                left.push_back(n);
        CHECK(left.size() == 1);
        CHECK(unlink((d + "/" + left[0]).c_str()) == 0);
        CHECK(names_are(d, {"conf", "stale.pid"}));
    }
    return 0;
}

// Bytes at both sides of 2 GiB and past 4 GiB, written, read back and
// extended to 5 GiB through one of the library's descriptors.
int large(int fd)
{
    for (off_t at : {2 * kGiB - 2, 4 * kGiB + 3}) {
        CHECK(pwrite(fd, "edge", 4, at) == 4);
        char buf[4];
        CHECK(pread(fd, buf, 4, at) == 4 && memcmp(buf, "edge", 4) == 0);
    }
    CHECK(lseek(fd, 4 * kGiB + 100, SEEK_SET) == 4 * kGiB + 100);
    CHECK(write(fd, "w", 1) == 1);
    CHECK(ftruncate(fd, 5 * kGiB) == 0);
    CHECK(lseek(fd, 0, SEEK_END) == 5 * kGiB);
    struct stat st;
    CHECK(fstat(fd, &st) == 0 && st.st_size == 5 * kGiB);
    return 0;
}

// A 3 GiB sparse target: its transaction, its use as a pid file; contents
// past 2 and 4 GiB through ftafd, tmpnfd and tmpfd.
int sizes(FsImage &img)
{
    const std::string d = img.dir();
    return kt::code(kt::forked([&] {
        CHECK(chdir(d.c_str()) == 0);
        int fd = open("big", O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        CHECK(fd >= 0);
        CHECK(ftruncate(fd, 3 * kGiB) == 0 && pwrite(fd, "tail", 4, 3 * kGiB - 4) == 4);
        close(fd);

        ftaent *h = openfta("big");
        CHECK(h != nullptr);
        struct stat st;
        CHECK(fstat(h->lockfd, &st) == 0 && st.st_size == 3 * kGiB);
        char buf[4];
        CHECK(pread(h->lockfd, buf, 4, 3 * kGiB - 4) == 4 && memcmp(buf, "tail", 4) == 0);
        CHECK(large(h->ftafd) == 0);
        CHECK(closefta(h, FTA_COMMIT) == 0);
        CHECK(stat("big", &st) == 0 && st.st_size == 5 * kGiB);
        fd = open("big", O_RDONLY | O_CLOEXEC);
        CHECK(fd >= 0 && pread(fd, buf, 4, 4 * kGiB + 3) == 4 && memcmp(buf, "edge", 4) == 0);
        close(fd);

        // As a pid file it holds no record (it starts with zero bytes): it
        // is stale, and taking it over leaves the record alone in it.
        EXPECT_FAILS(pidfstat("big"), ESRCH);
        CHECK(pidflock("big", PIDF_CREATE) == 0);
        CHECK(pidfstat("big") == getpid());
        CHECK(kt::read_file("big") == kt::pid_record(getpid()));
        CHECK(pidflock("big", PIDF_REMOVE) == 0);

        char path[PATH_MAX];
        int named = tmpnfd(d.c_str(), "big", path, 0600);
        CHECK(named >= 0 && large(named) == 0);
        CHECK(tmpnclr(path, TMPN_UNLINK) == 0);
        int anon = tmpnfd(d.c_str(), nullptr, nullptr, 0);
        CHECK(anon >= 0 && large(anon) == 0);
        CHECK(setenv("TMPDIR", d.c_str(), 1) == 0);
        int deflt = tmpfd();
        CHECK(deflt >= 0 && large(deflt) == 0);
        CHECK(!testing::Test::HasFailure());
        exit(0);
    }));
}

// One ACL entry as the system stores it.
struct AclEntry {
    uint16_t tag, perm;
    uint32_t id;
};
constexpr uint32_t kAclVersion = 2;
constexpr uint32_t kNoId = 0xffffffff;

std::string acl(std::initializer_list<AclEntry> entries)
{
    std::string s(reinterpret_cast<const char *>(&kAclVersion), 4);
    for (const AclEntry &e : entries)
        s.append(reinterpret_cast<const char *>(&e), sizeof e);
    return s;
}

std::string acl_of(const std::string &path)
{
    char buf[256];
    ssize_t n = getxattr(path.c_str(), "system.posix_acl_access", buf, sizeof buf);
    return n < 0 ? std::string("errno ") + strerror(errno) : std::string(buf, static_cast<size_t>(n));
}

constexpr uid_t kNobody = 65534;

// A commit keeps the target's owner, group, mode and access ACL: done by
// root, who may give the owner, and by nobody, who may write the file but
// may not give it another user's name.
int owner_kept(FsImage &img)
{
    const std::string d = img.dir();
    // user::rw- user:4321:r-- group::r-x mask::r-x other::---
    const std::string entries = acl({{0x01, 6, kNoId}, {0x02, 4, 4321}, {0x04, 5, kNoId},
                                     {0x10, 5, kNoId}, {0x20, 0, kNoId}});
    struct Caller {
        const char *who;
        uid_t uid;
        uid_t want_uid; // the file's owner after the commit
    };
    for (const Caller &c : {Caller{"root", 0, 1234}, Caller{"nobody", kNobody, kNobody}}) {
        const std::string folder = d + "/" + c.who;
        const std::string target = folder + "/conf";
        CHECK(mkdir(folder.c_str(), 0755) == 0 && chown(folder.c_str(), c.uid, c.uid) == 0);
        kt::write_file(target, kOld);
        gid_t gid = c.uid == 0 ? 2345 : kNobody;
        CHECK(chown(target.c_str(), 1234, gid) == 0);
        // nobody writes it as its owning group.
        CHECK(chmod(target.c_str(), c.uid == 0 ? 0650 : 0670) == 0);
        std::string mine = entries;
        if (c.uid != 0)
            mine = acl({{0x01, 6, kNoId}, {0x02, 4, 4321}, {0x04, 7, kNoId},
                        {0x10, 7, kNoId}, {0x20, 0, kNoId}});
        if (setxattr(target.c_str(), "system.posix_acl_access", mine.data(), mine.size(), 0) != 0) {
            fprintf(stderr, "%s: no access ACL here: %s\n", kt::fs_name(img.kind()), strerror(errno));
            return 1;
        }
        struct stat before;
        CHECK(stat(target.c_str(), &before) == 0);
        for (bool absolute : {false, true}) {
            int rc = kt::code(kt::forked([&] {
                if (c.uid != 0)
                    CHECK(setgroups(0, nullptr) == 0 && setresgid(kNobody, kNobody, kNobody) == 0 &&
                          setresuid(kNobody, kNobody, kNobody) == 0);
                CHECK(chdir(folder.c_str()) == 0);
                ftaent *h = openfta(name_in(folder, absolute, "conf").c_str());
                CHECK(h != nullptr);
                CHECK(write(h->ftafd, "new\n", 4) == 4);
                CHECK(closefta(h, FTA_COMMIT) == 0);
                return 0;
            }));
            CHECK(rc == 0);
            struct stat st;
            CHECK(stat(target.c_str(), &st) == 0);
            CHECK(kt::read_file(target) == "new\n");
            if (st.st_uid != c.want_uid || st.st_gid != gid || st.st_mode != before.st_mode) {
                fprintf(stderr, "%s's commit made the file %u:%u %o, from %u:%u %o\n", c.who,
                        (unsigned)st.st_uid, (unsigned)st.st_gid, (unsigned)st.st_mode,
                        (unsigned)before.st_uid, (unsigned)before.st_gid, (unsigned)before.st_mode);
                return 1;
            }
            CHECK(acl_of(target) == mine);
            CHECK(no_transaction_files(folder));
        }
    }
    return 0;
}

// Without room: no data block left (a new file can still be made, but not
// written), then no inode either. Each call says ENOSPC and leaves nothing.
int no_room(FsImage &img)
{
    const std::string d = img.dir();
    CHECK(img.cover_tmp() == 0);
    CHECK(img.fill(false) == 0);
    int rc = kt::code(kt::forked([&] {
        CHECK(chdir(d.c_str()) == 0);
        // The record does not fit: the file just made goes again.
        EXPECT_FAILS(pidflock("new.pid", PIDF_CREATE), ENOSPC);
        CHECK(!kt::exists(d + "/new.pid"));
        ftaent *h = openfta("conf");
        CHECK(h != nullptr);
        std::string many(65536, 'n');
        EXPECT_FAILS(write(h->ftafd, many.data(), many.size()), ENOSPC);
        CHECK(closefta(h, 0) == 0);
        CHECK(!testing::Test::HasFailure());
        exit(0);
    }));
    CHECK(rc == 0);
    CHECK(names_are(d, {"conf", "stale.pid"}));

    CHECK(img.fill(true) == 0);
    rc = kt::code(kt::forked([&] {
        CHECK(chdir(d.c_str()) == 0);
        for (bool absolute : {false, true}) {
            std::string fresh = name_in(d, absolute, "new.pid");
            EXPECT_FAILS(pidflock(fresh.c_str(), PIDF_CREATE), ENOSPC);
            CHECK(!kt::exists(d + "/new.pid"));
            errno = 0;
            CHECK(openfta(name_in(d, absolute, "conf").c_str()) == nullptr);
            CHECK(errno == ENOSPC);
            // And the target is not left locked.
            int fd = open("conf", O_RDONLY | O_CLOEXEC);
            CHECK(fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0);
            close(fd);
            std::string dir = absolute ? d : ".";
            char path[PATH_MAX];
            EXPECT_FAILS(tmpnfd(dir.c_str(), "job", path, 0600), ENOSPC);
            EXPECT_FAILS(tmpnfd(dir.c_str(), nullptr, nullptr, 0), ENOSPC);
        }
        // The fall-back on /tmp meets a full file system too.
        CHECK(setenv("TMPDIR", d.c_str(), 1) == 0);
        EXPECT_FAILS(tmpfd(), ENOSPC);
        // A stale file that exists takes its record in its own block.
        CHECK(pidflock("stale.pid", PIDF_CREATE) == 0);
        CHECK(pidflock("stale.pid", PIDF_REMOVE) == 0);
        CHECK(!testing::Test::HasFailure());
        exit(0);
    }));
    CHECK(rc == 0);
    CHECK(names_are(d, {"conf"}));
    CHECK(kt::read_file(d + "/conf") == kOld);
    return 0;
}

// Mounted read-only: every call that would make a file says EROFS, reading
// a pid file still works, and nothing changes.
int read_only(FsImage &img)
{
    const std::string d = img.dir();
    CHECK(img.cover_tmp() == 0);
    int rc = kt::code(kt::forked([&] {
        CHECK(chdir(d.c_str()) == 0);
        for (bool absolute : {false, true}) {
            EXPECT_FAILS(pidflock(name_in(d, absolute, "new.pid").c_str(), PIDF_CREATE), EROFS);
            EXPECT_FAILS(pidflock(name_in(d, absolute, "stale.pid").c_str(), PIDF_CREATE), EROFS);
            CHECK(pidfstat(name_in(d, absolute, "live.pid").c_str()) == getppid());
            errno = 0;
            CHECK(openfta(name_in(d, absolute, "conf").c_str()) == nullptr);
            CHECK(errno == EROFS);
            int fd = open("conf", O_RDONLY | O_CLOEXEC);
            CHECK(fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0);
            close(fd);
            std::string dir = absolute ? d : ".";
            char path[PATH_MAX];
            EXPECT_FAILS(tmpnfd(dir.c_str(), "job", path, 0600), EROFS);
            EXPECT_FAILS(tmpnfd(dir.c_str(), nullptr, nullptr, 0), EROFS);
        }
        CHECK(setenv("TMPDIR", d.c_str(), 1) == 0);
        EXPECT_FAILS(tmpfd(), EROFS);
        CHECK(!testing::Test::HasFailure());
        exit(0);
    }));
    CHECK(rc == 0);
    CHECK(names_are(d, {"conf", "live.pid", "stale.pid"}));
    CHECK(kt::read_file(d + "/conf") == kOld);
    CHECK(kt::read_file(d + "/stale.pid").size() == 11);
    return 0;
}

// Sets or clears the immutable flag of a folder: nothing in it may then be
// removed, renamed or made. 0 or an errno.
int immutable(const std::string &dir, bool on)
{
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    int flags = 0;
    int err = 0;
    if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0)
        err = errno;
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    if (err == 0 && ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0)
        err = errno;
    close(fd);
    return err;
}

// The system refuses the removal of a pid file and of a temporary file and
// the commit's rename (an immutable folder): each call says so, and the
// errno tells whether the handle still exists. The files stay and are the
// caller's again; the registrations are released.
int refusals(FsImage &img)
{
    const std::string d = img.dir();
    int rc = kt::code(kt::forked([&] {
        CHECK(chdir(d.c_str()) == 0);
        CHECK(pidflock("svc.pid", PIDF_CREATE) == 0);
        char path[PATH_MAX];
        int fd = tmpnfd(".", "job", path, 0600);
        CHECK(fd >= 0);
        ftaent *h = openfta("conf");
        CHECK(h != nullptr && write(h->ftafd, "new\n", 4) == 4);
        if (int err = immutable(d, true)) {
            fprintf(stderr, "%s: no immutable folders: %s\n", kt::fs_name(img.kind()), strerror(err));
            return 1;
        }
        EXPECT_FAILS(pidflock("svc.pid", PIDF_REMOVE), EPERM);
        EXPECT_FAILS(pidflock("svc.pid", PIDF_REMOVE), ENOENT);
        EXPECT_FAILS(tmpnclr(path, TMPN_UNLINK), EPERM);
        EXPECT_FAILS(tmpnclr(path, TMPN_UNLINK), ENOENT);
        errno = 0;
        int closed = closefta(h, FTA_COMMIT);
        int err = errno;
        EXPECT_EQ(closed, -1);
        // EPERM would say "another process's transaction, nothing
        // changed", which a caller answers by closing it again.
        EXPECT_NE(err, EPERM) << strerror(err);
        EXPECT_NE(err, 0);
        EXPECT_FAILS(closefta(h, 0), EINVAL);
        CHECK(immutable(d, false) == 0);
        CHECK(kt::exists(d + "/svc.pid") && kt::exists(path));
        CHECK(kt::read_file(d + "/conf") == kOld);
        CHECK(!testing::Test::HasFailure());
        exit(0);
    }));
    immutable(d, false);
    CHECK(rc == 0);
    // Released, so the exit left them.
    CHECK(kt::exists(d + "/svc.pid"));
    CHECK(kt::read_file(d + "/conf") == kOld);
    return 0;
}

struct Row {
    const char *name;
    Fs fs;
    int (*body)(FsImage &);
};

const Row kRows[] = {
    {"ext4_pid_files", Fs::Ext4, pid_files},
    {"ext4_transactions", Fs::Ext4, transactions},
    {"ext4_temporary_files", Fs::Ext4, temporary_files},
    {"ext4_past_2_and_4_GiB", Fs::Ext4, sizes},
    {"ext4_commit_keeps_owner_and_acl", Fs::Ext4, owner_kept},
    {"ext4_refused_removals_and_renames_tell_the_truth", Fs::Ext4, refusals},
    {"xfs64_pid_files", Fs::Xfs64, pid_files},
    {"xfs64_transactions", Fs::Xfs64, transactions},
    {"xfs64_temporary_files", Fs::Xfs64, temporary_files},
    {"xfs64_past_2_and_4_GiB", Fs::Xfs64, sizes},
    {"xfs64_commit_keeps_owner_and_acl", Fs::Xfs64, owner_kept},
    {"xfs64_refused_removals_and_renames_tell_the_truth", Fs::Xfs64, refusals},
    {"tmpfs_past_2_and_4_GiB", Fs::Tmpfs, sizes},
    {"tmpfs_commit_keeps_owner_and_acl", Fs::Tmpfs, owner_kept},
    {"overlay_pid_files", Fs::Overlay, pid_files},
    {"overlay_transactions", Fs::Overlay, transactions},
    {"overlay_temporary_files", Fs::Overlay, temporary_files},
    {"overlay_past_2_and_4_GiB", Fs::Overlay, sizes},
    {"overlay_commit_keeps_owner_and_acl", Fs::Overlay, owner_kept},
    {"full_says_ENOSPC_and_leaves_nothing", Fs::Full, no_room},
    {"readonly_says_EROFS_and_leaves_nothing", Fs::ReadOnly, read_only},
};

void PrintTo(const Row &row, std::ostream *os)
{
    *os << row.name;
}

class FileSystem : public ::testing::TestWithParam<Row> {};

TEST_P(FileSystem, Holds)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "loop devices and mounts need root";
    const Row &row = GetParam();
    kt::ScratchDir scratch;
    // nobody's cases pass through it.
    ASSERT_EQ(chmod(scratch.path().c_str(), 0711), 0);
    auto seeds = [&](const std::string &d) {
        seed(d);
        if (row.fs == Fs::ReadOnly)
            kt::write_file(d + "/live.pid", kt::pid_record(getpid()));
    };
    int rc = kt::on_fs(row.fs, scratch.path(), row.body, seeds);
    ASSERT_NE(rc, kt::kNoRoom) << kt::fs_name(row.fs) << " cannot be made here (the reason is above)";
    EXPECT_EQ(rc, 0) << row.name;
}

INSTANTIATE_TEST_SUITE_P(Rows, FileSystem, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row> &info) { return info.param.name; });

} // namespace
