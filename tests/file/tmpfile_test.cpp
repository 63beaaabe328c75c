// Temporary files: names, modes, anonymous files, the default directory,
// release and removal at exit, entry reuse, forks and many creators at once.
#include <fcntl.h>
#include <limits.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "testutil.h"

// Allocation failure on demand, for the whole process.
#include "failmalloc.h"

namespace {

// Letters and digits only, 62 characters in all: neither a slash nor a dot is among them, so a
// tail that holds a further directory part or a suffix is refused.
const std::string kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// path is stem followed by five characters of the name alphabet.
bool named_like(const std::string &path, const std::string &stem)
{
    // The exact length is needed as well as the stem: a path equal to the stem alone would pass
    // the search below, which finds no wrong character in an empty tail.
    if (path.size() != stem.size() + 5 || path.compare(0, stem.size(), stem) != 0)
        return false;
    // The search starts behind the stem, so the stem itself may hold slashes and dashes that the
    // alphabet lacks.
    return path.find_first_not_of(kAlphabet, stem.size()) == std::string::npos;
}

using kt::names_in;

// Whether fd reads back what it was given.
bool usable(int fd)
{
    // The fourth byte stays zero, so the three bytes read back end as a string for strcmp.
    char back[4] = {};
    // The write moves the file position to 3, so the read names offset 0 itself. Both must work on
    // the one descriptor, which therefore has to be open for reading and writing.
    return write(fd, "abc", 3) == 3 && pread(fd, back, 3, 0) == 3 && strcmp(back, "abc") == 0;
}

mode_t current_umask()
{
    // The mask can only be read by setting another, so it is 0 for a moment and then put back. The
    // callers are forked children, where the change does not reach the test process.
    mode_t m = umask(0);
    umask(m);
    return m;
}

using Tmpn = kt::Clean;

TEST_F(Tmpn, NamesForDirectoryAndPrefix)
{
    kt::ScratchDir dir;
    // A closing slash in the directory must not lead to a second one, hence the same stem in the
    // first two rows. A null prefix becomes "tmp", while an empty one is taken as it is and leaves
    // a name of five characters.
    struct Case {
        std::string dir;
        const char *prefix;
        std::string stem;
    } cases[] = {
        {dir.path(), "job", dir / "job"},
        {dir.path() + "/", "job", dir / "job"},
        {dir.path(), nullptr, dir / "tmp"},
        {dir.path(), "", dir.path() + "/"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.dir + " " + (c.prefix ? c.prefix : "(null)"));
        char buf[PATH_MAX];
        // Filled with a byte that is not zero, so that a stray zero written behind the name can be
        // seen.
        memset(buf, 0x7f, sizeof buf);
        int fd = tmpnfd(c.dir.c_str(), c.prefix, buf, 0644);
        ASSERT_GE(fd, 0) << strerror(errno);
        std::string path = buf;
        EXPECT_TRUE(named_like(path, c.stem)) << path;
        // The room the caller is told to provide is enough, and nothing is
        // written behind the terminating zero.
        size_t promised = c.dir.size() + strlen(c.prefix ? c.prefix : "tmp") + 7;
        // The 7 stands for a slash, five name characters and the terminating zero. For "/d" and
        // "job" that is 2 + 3 + 7 = 12, just what the 11 characters of the path and its zero take.
        // A directory that brings its own slash needs one byte less.
        EXPECT_LE(path.size() + 1, promised);
        EXPECT_EQ(buf[path.size() + 1], 0x7f);
        struct stat byfd, byname;
        ASSERT_EQ(fstat(fd, &byfd), 0);
        ASSERT_EQ(stat(buf, &byname), 0);
        // The same inode shows that the name in the buffer leads to the file behind the
        // descriptor.
        EXPECT_EQ(byfd.st_ino, byname.st_ino);
        EXPECT_EQ(fcntl(fd, F_GETFL) & O_ACCMODE, O_RDWR);
        EXPECT_EQ(tmpnclr(buf, TMPN_UNLINK), 0);
        close(fd);
    }
    EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST_F(Tmpn, NamedFilesGetExactlyTheirModeWhateverTheUmask)
{
    kt::ScratchDir dir;
    // The umask belongs to the whole process, so the twenty pairs of mask and mode run in a child.
    int status = kt::forked([&] {
        for (mode_t mask : {0, 022, 077, 0777})
            for (mode_t mode : {0640, 0, 0777, 0604, 0400}) {
                // A plain open would lose the masked bits: 0640 under 0777 would come out as 0,
                // and 0604 under 077 as 0600.
                umask(mask);
                char buf[PATH_MAX];
                int fd = tmpnfd(dir.path().c_str(), "m", buf, mode);
                CHECK(fd >= 0);
                // Whatever the call does to get the exact mode, the caller's mask must be the same
                // afterwards.
                CHECK(current_umask() == mask);
                struct stat st;
                CHECK(fstat(fd, &st) == 0);
                CHECK((st.st_mode & 07777) == mode);
                // Holds for the modes 0 and 0400 too, since permissions are looked at when a file
                // is opened, not when an open descriptor is used.
                CHECK(usable(fd));
                CHECK(tmpnclr(buf, TMPN_UNLINK) == 0);
                close(fd);
                // Anonymous files are 0600, whatever was asked.
                fd = tmpnfd(dir.path().c_str(), "a", nullptr, mode);
                CHECK(fd >= 0);
                CHECK(fstat(fd, &st) == 0);
                CHECK((st.st_mode & 07777) == 0600);
                close(fd);
            }
        CHECK(names_in(dir.path()).empty());
        return 0;
    });
    EXPECT_EQ(kt::code(status), 0);
}

TEST_F(Tmpn, AnonymousFilesLeaveNoName)
{
    kt::ScratchDir dir;
    int status = kt::forked([&] {
        // tmpfd takes no directory, so TMPDIR leads its file to the scratch folder, where a name
        // left behind would be noticed.
        setenv("TMPDIR", dir.path().c_str(), 1);
        int a = tmpfd();
        CHECK(a >= 0);
        int b = tmpnfd(dir.path().c_str(), "anon", nullptr, 0644);
        CHECK(b >= 0);
        for (int fd : {a, b}) {
            struct stat st;
            CHECK(fstat(fd, &st) == 0);
            // A link count of 0 means that the file has no name in any folder, which the listing
            // of one folder could not show.
            CHECK(S_ISREG(st.st_mode) && st.st_nlink == 0);
            CHECK((fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDWR);
            CHECK(usable(fd));
        }
        // Looked at while both descriptors are still open, so a name that goes away only on close
        // would be found.
        CHECK(names_in(dir.path()).empty());
        return 0;
    });
    EXPECT_EQ(kt::code(status), 0);
}

TEST_F(Tmpn, DefaultDirectory)
{
    kt::ScratchDir dir;
    // A null or empty directory means TMPDIR, and "/tmp" when TMPDIR is
    // unset, empty or unusable.
    struct Case {
        const char *tmpdir; // null: unset
        const char *dirarg;
        std::string expect;
    } cases[] = {
        {nullptr, nullptr, "/tmp/"},
        {"", nullptr, "/tmp/"},
        {"/nonexistent/kavrel", "", "/tmp/"},
        {dir.path().c_str(), nullptr, dir.path() + "/"},
        {dir.path().c_str(), "", dir.path() + "/"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tmpdir ? c.tmpdir : "(unset)");
        int status = kt::forked([&] {
            // The checks have a function of their own, so that a return from the middle of it
            // still reaches the cleanup below.
            auto check = [&]() -> int {
                if (c.tmpdir)
                    setenv("TMPDIR", c.tmpdir, 1);
                else
                    unsetenv("TMPDIR");
                char buf[PATH_MAX];
                // Other programs use /tmp as well, so the test cannot expect it to be empty. It
                // gives its files a prefix of their own and later asks for the one name.
                int fd = tmpnfd(c.dirarg, "kavrel-test-", buf, 0600);
                CHECK(fd >= 0);
                CHECK(named_like(buf, c.expect + "kavrel-test-"));
                CHECK(tmpnclr(buf, TMPN_UNLINK) == 0);
                CHECK(!kt::exists(buf));
                return 0;
            };
            int rc = check();
            _docleanup(); // whatever a failed check left in /tmp
            return rc;
        });
        EXPECT_EQ(kt::code(status), 0);
    }
}

TEST_F(Tmpn, UnusableDirectory)
{
    kt::ScratchDir dir;
    kt::write_file(dir / "file", "");
    int status = kt::forked([&] {
        // An unusual mask, so that the check after the failed calls can tell whether one of them
        // left another behind.
        umask(027);
        char buf[PATH_MAX];
        errno = 0;
        CHECK(tmpnfd((dir / "missing").c_str(), nullptr, buf, 0644) == -1);
        CHECK(errno == ENOENT);
        CHECK(tmpnfd((dir / "file").c_str(), nullptr, nullptr, 0) == -1);
        CHECK(errno == ENOTDIR);
        // A name longer than any path is refused as open would refuse it.
        std::string deep = dir.path() + std::string(PATH_MAX, '/');
        // The added slashes still name the scratch folder, which exists, so the length is the only
        // reason to refuse the call.
        CHECK(tmpnfd(deep.c_str(), nullptr, buf, 0644) == -1);
        CHECK(errno == ENAMETOOLONG);
        CHECK(current_umask() == 027);
        return 0;
    });
    EXPECT_EQ(kt::code(status), 0);
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"file"}));
}

TEST_F(Tmpn, RemovedAtExitUnlessReleased)
{
    kt::ScratchDir dir;
    for (bool immediate : {false, true}) {
        SCOPED_TRACE(immediate ? "_exitx" : "exit");
        int status = kt::forked([&] {
            char gone1[PATH_MAX], gone2[PATH_MAX], keep[PATH_MAX];
            // The file to be released is made between the two others, so its release must leave
            // the entries on both sides in force.
            int fds[] = {tmpnfd(dir.path().c_str(), "gone", gone1, 0600),
                         tmpnfd(dir.path().c_str(), "keep", keep, 0600),
                         tmpnfd(dir.path().c_str(), "gone", gone2, 0600)};
            for (int fd : fds)
                CHECK(fd >= 0);
            CHECK(tmpnclr(keep, 0) == 0);
            // Both ways out must remove the same files: the checks in the parent make no
            // difference between them.
            if (immediate)
                _exitx(4);
            exit(4);
        });
        EXPECT_EQ(kt::code(status), 4);
        std::vector<std::string> left = names_in(dir.path());
        ASSERT_EQ(left.size(), 1u);
        EXPECT_TRUE(named_like(left[0], "keep")) << left[0];
        // The next round expects a single file in the same folder, so the kept one has to go
        // first.
        unlink((dir / left[0]).c_str());
    }
}

// A relative directory names a folder of the working folder of the call:
// after a change of folder the exit handler must remove the file that was
// made, not a file of the same name in the new folder, and tmpnclr with the
// relative name finds no file of this process there.
TEST_F(Tmpn, RelativeDirectorySurvivesAChangeOfFolder)
{
    kt::ScratchDir dir;
    const std::string a = dir / "a", b = dir / "b";
    // Each folder comes before its "sub", because mkdir does not make missing parents.
    for (const std::string &d : {a, a + "/sub", b, b + "/sub"})
        ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    struct Case {
        const char *name;
        const char *tmpdir, *dirarg;
    } cases[] = {
        {"relative TMPDIR", "sub", nullptr},
        {"relative directory", nullptr, "sub/"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int status = kt::forked([&] {
            CHECK(chdir(a.c_str()) == 0);
            if (c.tmpdir)
                setenv("TMPDIR", c.tmpdir, 1);
            char gone[PATH_MAX], kept[PATH_MAX];
            int fd = tmpnfd(c.dirarg, "job", gone, 0600);
            CHECK(fd >= 0);
            // The caller gets the name as relative as the directory was given, with a single slash
            // for "sub/" too.
            CHECK(named_like(gone, "sub/job"));
            fd = tmpnfd(c.dirarg, "job", kept, 0600);
            CHECK(fd >= 0);
            CHECK(chdir(b.c_str()) == 0);
            // The relative names now lead into b/sub, so this puts a file where a removal by the
            // relative name would strike.
            for (const char *p : {gone, kept})
                kt::write_file(p, "decoy");
            CHECK(tmpnclr(kept, TMPN_UNLINK) == -1 && errno == ENOENT);
            // The full path of the file in a/sub finds the entry that the relative name no longer
            // finds, and releases the file without removing it. Only "gone" is left for the exit
            // handler.
            CHECK(tmpnclr((a + "/" + kept).c_str(), 0) == 0);
            exit(0);
        });
        EXPECT_EQ(kt::code(status), 0);
        std::vector<std::string> left = names_in(a + "/sub");
        ASSERT_EQ(left.size(), 1u) << "the file made in a/sub stays, or the released one went";
        EXPECT_EQ(names_in(b + "/sub").size(), 2u) << "a decoy went";
        for (const std::string &d : {a + "/sub", b + "/sub"})
            for (const std::string &f : names_in(d)) {
                // Both folders are emptied for the next case, which counts one file in a/sub and
                // two in b/sub again.
                if (d == b + "/sub")
                    EXPECT_EQ(kt::read_file(d + "/" + f), "decoy");
                unlink((d + "/" + f).c_str());
            }
    }
}

TEST_F(Tmpn, Release)
{
    kt::ScratchDir dir;
    char a[PATH_MAX], b[PATH_MAX], c[PATH_MAX];
    int fa = tmpnfd(dir.path().c_str(), "r", a, 0600);
    int fb = tmpnfd(dir.path().c_str(), "r", b, 0600);
    int fc = tmpnfd(dir.path().c_str(), "r", c, 0600);
    ASSERT_GE(fa, 0);
    ASSERT_GE(fb, 0);
    ASSERT_GE(fc, 0);
    // Closing the descriptors does not end the registrations: the calls below find the files by
    // name.
    close(fa);
    close(fb);
    close(fc);

    // Without TMPN_UNLINK the file stays and is the caller's now; bits
    // tmpnclr does not know are ignored.
    EXPECT_EQ(tmpnclr(a, 0x2), 0);
    EXPECT_TRUE(kt::exists(a));
    // The first release dropped the entry, so a second call with TMPN_UNLINK must fail and leave
    // the caller's file alone.
    EXPECT_FAILS(tmpnclr(a, TMPN_UNLINK), ENOENT);
    EXPECT_TRUE(kt::exists(a));
    EXPECT_EQ(unlink(a), 0);

    EXPECT_EQ(tmpnclr(b, TMPN_UNLINK | 0x2), 0);
    EXPECT_FALSE(kt::exists(b));
    EXPECT_FAILS(tmpnclr(b, TMPN_UNLINK), ENOENT);

    // Each live file keeps its own registration.
    EXPECT_EQ(tmpnclr(c, TMPN_UNLINK), 0);
    EXPECT_FALSE(kt::exists(c));

    EXPECT_FAILS(tmpnclr((dir / "never").c_str(), 0), ENOENT);
    EXPECT_FAILS(tmpnclr(nullptr, 0), ENOENT);
    EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST_F(Tmpn, ReleasedEntriesAreReused)
{
    kt::ScratchDir dir;
    int status = kt::forked([&] {
        char bufs[3][PATH_MAX];
        const char *prefixes[] = {"x", "yy", "zzz"};
        auto cycle = [&]() -> bool {
            // All three files are live before the first is released, so each cycle needs three
            // entries at once, for names of three lengths.
            for (int i = 0; i < 3; i++) {
                int fd = tmpnfd(dir.path().c_str(), prefixes[i], bufs[i], 0600);
                if (fd < 0)
                    return false;
                close(fd);
            }
            for (int i = 0; i < 3; i++)
                if (tmpnclr(bufs[i], TMPN_UNLINK) != 0)
                    return false;
            return true;
        };
        // The first cycle may allocate the entries. The count starts behind it, so the 200 cycles
        // that follow, 600 files, must do with what is there.
        CHECK(cycle());
        size_t before = mallinfo2().uordblks;
        for (int n = 0; n < 200; n++)
            CHECK(cycle());
        size_t after = mallinfo2().uordblks;
        // The bytes in use must match exactly: a single block kept from any cycle would show.
        CHECK(after == before);
        CHECK(names_in(dir.path()).empty());
        return 0;
    });
    EXPECT_EQ(kt::code(status), 0);
}

TEST_F(Tmpn, NoMemoryForANewEntry)
{
    if (!kt::failmalloc::available)
        GTEST_SKIP() << "the sanitizer's allocator cannot be made to fail";
    kt::ScratchDir dir;
    int status = kt::forked([&] {
        // A prefix this long needs a larger entry than any the process has.
        std::string prefix(200, 'n');
        char buf[PATH_MAX];
        // Taken before allocation is made to fail, since the set needs memory itself, as do the
        // prefix above and the checks below.
        std::set<int> fds = kt::open_fds();
        kt::failmalloc::fail_all();
        int fd = tmpnfd(dir.path().c_str(), prefix.c_str(), buf, 0600);
        // Saved before anything else runs that could change errno.
        int err = errno;
        kt::failmalloc::off();
        CHECK(fd == -1);
        CHECK(err == ENOMEM);
        // A failed call must leave neither an open descriptor nor a file behind.
        CHECK(kt::open_fds() == fds);
        CHECK(names_in(dir.path()).empty());
        // The same call works once there is memory again, so the failure left nothing that stands
        // in its way.
        fd = tmpnfd(dir.path().c_str(), prefix.c_str(), buf, 0600);
        CHECK(fd >= 0);
        CHECK(tmpnclr(buf, TMPN_UNLINK) == 0);
        return 0;
    });
    EXPECT_EQ(kt::code(status), 0);
}

TEST_F(Tmpn, ForkedChildLeavesTheParentsFiles)
{
    kt::ScratchDir dir;
    char mine[2][PATH_MAX];
    // Made before the fork, so the child starts with a copy of both registrations.
    for (char *buf : mine) {
        int fd = tmpnfd(dir.path().c_str(), "parent", buf, 0600);
        ASSERT_GE(fd, 0) << strerror(errno);
        close(fd);
    }
    int status = kt::forked([&] {
        errno = 0;
        CHECK(tmpnclr(mine[0], TMPN_UNLINK) == -1);
        CHECK(errno == ENOENT);
        CHECK(kt::exists(mine[0]));
        // The child may take one of the parent's entries for a file of its
        // own; the other still names the parent's file at the child's exit.
        char childs[PATH_MAX];
        CHECK(tmpnfd(dir.path().c_str(), "child", childs, 0600) >= 0);
        // A normal exit runs the child's exit handler, which must remove the child's own file and
        // pass over the two of the parent.
        exit(0);
    });
    EXPECT_EQ(kt::code(status), 0);
    std::vector<std::string> left = names_in(dir.path());
    ASSERT_EQ(left.size(), 2u);
    for (char *buf : mine) {
        EXPECT_TRUE(kt::exists(buf));
        // The parent's registrations are untouched by what the child did with its copies.
        EXPECT_EQ(tmpnclr(buf, TMPN_UNLINK), 0);
    }
    EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST_F(Tmpn, ManyProcessesInOneDirectory)
{
    constexpr int kProcs = 8, kFiles = 300;
    kt::ScratchDir dir;
    auto statuses = kt::all_at_once(kProcs, [&](int) {
        for (int i = 0; i < kFiles; i++) {
            char buf[PATH_MAX];
            int fd = tmpnfd(dir.path().c_str(), "p", buf, 0644);
            // Each step has its own exit code, so a failed child tells which one went wrong.
            if (fd < 0)
                return 2;
            // The process number and the index give each of the 8 * 300 = 2,400 files a text of
            // its own.
            std::string mark = std::to_string(getpid()) + ":" + std::to_string(i);
            if (write(fd, mark.data(), mark.size()) != (ssize_t)mark.size())
                return 3;
            close(fd);
            // Released, so that the files outlive their creator.
            if (tmpnclr(buf, 0) != 0)
                return 4;
        }
        return 0;
    });
    for (int status : statuses)
        EXPECT_EQ(kt::code(status), 0);
    // Every file was made by exactly one creator: none was handed out twice
    // and none was overwritten by a second one.
    std::vector<std::string> files = names_in(dir.path());
    EXPECT_EQ(files.size(), (size_t)kProcs * kFiles);
    std::set<std::string> marks;
    for (const std::string &f : files) {
        EXPECT_TRUE(named_like(f, "p")) << f;
        marks.insert(kt::read_file(dir / f));
    }
    // A file written by two creators would hold one mark in place of two, and the set would come
    // out smaller than 2,400.
    EXPECT_EQ(marks.size(), (size_t)kProcs * kFiles);
}

} // namespace

namespace {

// A removal the system refuses (a folder the caller may no longer write) is
// reported with its errno, and the registration ends all the same; a file
// that is gone already is no failure.
TEST_F(Tmpn, RemovalTheSystemRefusesIsReported)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to run a child as another user";
    kt::ScratchDir dir;
    const std::string own = dir / "own";
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(mkdir(own.c_str(), 0755), 0);
    ASSERT_EQ(chown(own.c_str(), 65534, 65534), 0);
    int status = kt::forked([&] {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            return 125;
        if (access(own.c_str(), W_OK | X_OK) != 0)
            return kt::kSkip;
        char held[PATH_MAX], gone[PATH_MAX];
        int a = tmpnfd(own.c_str(), "h", held, 0600), b = tmpnfd(own.c_str(), "g", gone, 0600);
        CHECK(a >= 0 && b >= 0);
        close(a);
        close(b);
        CHECK(unlink(gone) == 0);
        CHECK(tmpnclr(gone, TMPN_UNLINK) == 0);
        CHECK(chmod(own.c_str(), 0555) == 0);
        errno = 0;
        CHECK(tmpnclr(held, TMPN_UNLINK) == -1 && errno == EACCES);
        CHECK(kt::exists(held));
        errno = 0;
        CHECK(tmpnclr(held, TMPN_UNLINK) == -1 && errno == ENOENT);
        CHECK(chmod(own.c_str(), 0755) == 0);
        exit(0);
    });
    if (kt::code(status) == kt::kSkip)
        GTEST_SKIP() << "nobody cannot reach the scratch folder";
    EXPECT_EQ(kt::code(status), 0);
    EXPECT_EQ(names_in(own).size(), 1u) << "the released file goes with neither call nor exit";
}

// Named and anonymous descriptors take content past 2 GiB and a length
// past 4 GiB (sparse: one byte is written).
TEST_F(Tmpn, DescriptorsGoPastTwoAndFourGiB)
{
    constexpr off_t kGiB = 1024LL * 1024 * 1024;
    kt::ScratchDir dir;
    char name[PATH_MAX];
    int status = kt::forked([&] {
        setenv("TMPDIR", dir.path().c_str(), 1);
        int fds[] = {tmpnfd(dir.path().c_str(), "big", name, 0600), tmpnfd(dir.path().c_str(), "big", nullptr, 0),
                     tmpfd()};
        for (int fd : fds) {
            CHECK(fd >= 0);
            CHECK(pwrite(fd, "x", 1, 2 * kGiB + 5) == 1);
            CHECK(ftruncate(fd, 5 * kGiB) == 0);
            CHECK(lseek(fd, 0, SEEK_END) == 5 * kGiB);
            char c = 0;
            CHECK(pread(fd, &c, 1, 2 * kGiB + 5) == 1 && c == 'x');
            close(fd);
        }
        CHECK(tmpnclr(name, TMPN_UNLINK) == 0);
        return 0;
    });
    EXPECT_EQ(kt::code(status), 0);
    EXPECT_TRUE(names_in(dir.path()).empty());
}

} // namespace
