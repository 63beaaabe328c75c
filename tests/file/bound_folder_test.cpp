// A file the library made or locked stays bound to the folder it was made
// in: after that folder is renamed away with a link to another folder put
// at its name, or after a file system is mounted over it, the release and
// the removal at exit reach the caller's own file, and leave alone the
// files of the same names that the path leads to now. Pid files, temporary
// files and transactions, each with a relative and an absolute name.
#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include "testutil.h"

namespace {

enum class Family { PidFile, Tmpn, Fta };
enum class Move { RenamedAndLinked, MountedOver };

const char *family_name(Family f)
{
    return f == Family::PidFile ? "pid file" : f == Family::Tmpn ? "temporary file" : "transaction";
}

// What a family's call made: the name it was made under, the transaction.
struct Made {
    std::string name;
    ftaent *h = nullptr;
};

// Makes the family's file in `folder` ("." for a relative name: the
// working folder). 0, or the errno.
int make(Family f, const std::string &folder, Made &m)
{
    switch (f) {
    case Family::PidFile:
        m.name = folder + "/svc.pid";
        return pidflock(m.name.c_str(), PIDF_CREATE) == 0 ? 0 : errno;
    case Family::Tmpn: {
        char buf[PATH_MAX];
        int fd = tmpnfd(folder.c_str(), "t", buf, 0600);
        if (fd < 0)
            return errno;
        close(fd);
        m.name = buf;
        return 0;
    }
    case Family::Fta:
        m.name = folder + "/table";
        m.h = openfta(m.name.c_str());
        if (m.h == nullptr)
            return errno;
        return write(m.h->ftafd, "new\n", 4) == 4 ? 0 : EIO;
    }
    return EINVAL;
}

// The family's release (a commit, for a transaction): 0, or the errno.
int release(Family f, const Made &m)
{
    int rc = -1;
    switch (f) {
    case Family::PidFile:
        rc = pidflock(m.name.c_str(), PIDF_REMOVE);
        break;
    case Family::Tmpn:
        rc = tmpnclr(m.name.c_str(), TMPN_UNLINK);
        break;
    case Family::Fta:
        rc = closefta(m.h, FTA_COMMIT);
        break;
    }
    return rc == 0 ? 0 : errno;
}

class Bound : public kt::Clean {
protected:
    // The folder the file is made in, and another one with files of the
    // same names: a pid file naming a live process, a table of its own.
    void fill(const std::string &folder, const std::string &table)
    {
        mkdir(folder.c_str(), 0755);
        kt::write_file(folder + "/table", table);
    }
    void fill_decoys(const std::string &folder)
    {
        fill(folder, "decoy\n");
        kt::write_file(folder + "/svc.pid", kt::pid_record(getpid()));
    }
    // The decoys as they were made.
    ::testing::AssertionResult decoys_intact(const std::string &folder)
    {
        if (kt::names_in(folder) != std::vector<std::string>{"svc.pid", "table"})
            return ::testing::AssertionFailure() << folder << " holds " << kt::names_in(folder).size() << " names";
        if (kt::read_file(folder + "/table") != "decoy\n" || kt::read_file(folder + "/svc.pid") != kt::pid_record(getpid()))
            return ::testing::AssertionFailure() << "a decoy in " << folder << " was written";
        return ::testing::AssertionSuccess();
    }
    // What the caller's own folder holds at the end: the table alone, new
    // after a commit.
    void expect_own(const std::string &folder, Family f, bool released)
    {
        EXPECT_EQ(kt::names_in(folder), std::vector<std::string>{"table"});
        EXPECT_EQ(kt::read_file(folder + "/table"), f == Family::Fta && released ? "new\n" : "old\n");
    }

    void run(Family f);

    kt::ScratchDir dir;
};

// The body of one case, in the process that makes the file: made, then
// moved (by `move`, run by another process), then released or left to the
// exit handler. Ends with the status the case expects of it.
int one_case(Family f, bool relative, bool released, const std::string &work,
             const std::function<bool()> &move, int want_release)
{
    if (relative && chdir(work.c_str()) != 0)
        return 90;
    Made m;
    CHECK(make(f, relative ? "." : work, m) == 0);
    CHECK(move());
    if (released) {
        int err = release(f, m);
        if (err != want_release) {
            fprintf(stderr, "the release gave %s\n", strerror(err));
            return 1;
        }
    }
    exit(0);
}

void Bound::run(Family f)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to mount over a folder";
    const std::string work = dir / "work", moved = dir / "moved", decoys = dir / "decoys";
    for (Move mv : {Move::RenamedAndLinked, Move::MountedOver}) {
        for (bool relative : {true, false}) {
            for (bool released : {true, false}) {
                SCOPED_TRACE(std::string(family_name(f)) + (relative ? ", relative name" : ", absolute name") +
                             (mv == Move::MountedOver ? ", folder mounted over" : ", folder renamed and linked") +
                             (released ? ", released" : ", left to the exit"));
                // A path that leads elsewhere now finds nothing to release;
                // a relative one still leads through the working folder,
                // which is the caller's own folder whatever happened above.
                const int want = f == Family::Fta || relative ? 0 : ENOENT;
                if (mv == Move::RenamedAndLinked) {
                    fill(work, "old\n");
                    fill_decoys(decoys);
                    int status = kt::forked([&] {
                        return one_case(f, relative, released, work, [&] {
                            return rename(work.c_str(), moved.c_str()) == 0 &&
                                   symlink("decoys", work.c_str()) == 0;
                        }, want);
                    });
                    EXPECT_EQ(kt::code(status), 0);
                    EXPECT_TRUE(decoys_intact(decoys));
                    expect_own(moved, f, released);
                    unlink(work.c_str());
                    system(("rm -rf '" + moved + "' '" + decoys + "'").c_str());
                    continue;
                }
                // The mount lives in a namespace of its own: the child that
                // holds it checks the decoys on it once the maker is done,
                // and the test then sees the folder underneath.
                fill(work, "old\n");
                int status = kt::forked([&] {
                    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                        return kt::kSkip;
                    kt::Pipe made, mounted;
                    pid_t maker = kt::start([&] {
                        made.close_r();
                        mounted.close_w();
                        return one_case(f, relative, released, work, [&] {
                            made.close_w();
                            mounted.wait_eof();
                            return true;
                        }, want);
                    });
                    made.close_w();
                    mounted.close_r();
                    made.wait_eof();
                    if (mount("decoys", work.c_str(), "tmpfs", 0, "size=1m") != 0)
                        return kt::kSkip;
                    fill_decoys(work);
                    mounted.close_w();
                    int rc = kt::code(kt::reap(maker));
                    if (rc != 0)
                        return rc;
                    if (!decoys_intact(work)) {
                        fprintf(stderr, "the files on the mount were touched\n");
                        return 3;
                    }
                    return 0;
                });
                if (kt::code(status) == kt::kSkip)
                    GTEST_SKIP() << "cannot mount here";
                EXPECT_EQ(kt::code(status), 0);
                expect_own(work, f, released);
                system(("rm -rf '" + work + "'").c_str());
            }
        }
    }
}

TEST_F(Bound, PidFileStaysWithItsFolder) { run(Family::PidFile); }
TEST_F(Bound, TmpnStaysWithItsFolder) { run(Family::Tmpn); }
TEST_F(Bound, FtaStaysWithItsFolder) { run(Family::Fta); }

// The working folder mounted over while nothing is open yet: a relative
// name leads through the working folder itself, under the mount, and the
// transaction opens, commits and ends there at once instead of running on.
TEST_F(Bound, FtaInAWorkingFolderMountedOverEnds)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to mount over a folder";
    const std::string work = dir / "work";
    fill(work, "old\n");
    // A call that runs on with every signal blocked cannot be stopped by an
    // alarm of its own: the test kills it after 20 s.
    pid_t child = kt::start([&] {
        if (chdir(work.c_str()) != 0 || unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("decoys", work.c_str(), "tmpfs", 0, "size=1m") != 0)
            return kt::kSkip;
        fill_decoys(work);
        ftaent *h = openfta("table");
        CHECK(h != nullptr);
        CHECK(write(h->ftafd, "new\n", 4) == 4);
        CHECK(closefta(h, FTA_COMMIT) == 0);
        CHECK(kt::read_file("table") == "new\n");
        CHECK(decoys_intact(work));
        return 0;
    });
    int status = 0;
    bool ended = kt::eventually([&] { return waitpid(child, &status, WNOHANG) == child; }, 20);
    if (!ended) {
        kill(child, SIGKILL);
        kt::reap(child);
    }
    ASSERT_TRUE(ended) << "openfta ran on in a working folder mounted over";
    if (kt::code(status) == kt::kSkip)
        GTEST_SKIP() << "cannot mount here";
    EXPECT_EQ(kt::code(status), 0);
    expect_own(work, Family::Fta, true);
}

} // namespace
