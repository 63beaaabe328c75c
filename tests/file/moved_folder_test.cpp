// A root process's files stay bound to the folder it made them in while
// another user renames a folder above it and puts a link at its name, or
// the working folder is mounted over: the removals at exit, PIDF_REMOVE and
// the commit reach the process's own files there, and nothing at the name's
// new target; openfta on a mounted-over folder returns.
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include "fsimage.h"
#include "testutil.h"

namespace {

using kt::Fs;
using kt::FsImage;

constexpr uid_t kNobody = 65534;
// Long enough for any sound call, short beside the case's own limit.
constexpr double kCallSeconds = 10;

enum class What {
    PidAtExit,  // a pid file, removed at exit
    TmpAtExit,  // a named temporary file, removed at exit
    Remove,     // a pid file, removed with PIDF_REMOVE
    Commit,     // a transaction opened before, committed after
    OpenAfter,  // a transaction opened (and committed) after
};
enum class Move {
    RenameLink, // nobody renames the folder above and links its name elsewhere
    MountOver,  // a file system is mounted over the working folder
};

struct Row {
    const char *name;
    What what;
    Move move;
    bool absolute;
};

void PrintTo(const Row &row, std::ostream *os)
{
    *os << row.name;
}

const Row kRows[] = {
    {"pid_file_at_exit_renamed_relative", What::PidAtExit, Move::RenameLink, false},
    {"pid_file_at_exit_renamed_absolute", What::PidAtExit, Move::RenameLink, true},
    {"pid_file_at_exit_mounted_over_relative", What::PidAtExit, Move::MountOver, false},
    {"pid_file_at_exit_mounted_over_absolute", What::PidAtExit, Move::MountOver, true},
    {"temporary_file_at_exit_renamed_relative", What::TmpAtExit, Move::RenameLink, false},
    {"temporary_file_at_exit_renamed_absolute", What::TmpAtExit, Move::RenameLink, true},
    {"temporary_file_at_exit_mounted_over_relative", What::TmpAtExit, Move::MountOver, false},
    {"temporary_file_at_exit_mounted_over_absolute", What::TmpAtExit, Move::MountOver, true},
    {"pidf_remove_renamed_relative", What::Remove, Move::RenameLink, false},
    {"pidf_remove_renamed_absolute", What::Remove, Move::RenameLink, true},
    {"pidf_remove_mounted_over_relative", What::Remove, Move::MountOver, false},
    {"pidf_remove_mounted_over_absolute", What::Remove, Move::MountOver, true},
    {"commit_renamed_relative", What::Commit, Move::RenameLink, false},
    {"commit_renamed_absolute", What::Commit, Move::RenameLink, true},
    {"commit_mounted_over_relative", What::Commit, Move::MountOver, false},
    {"commit_mounted_over_absolute", What::Commit, Move::MountOver, true},
    {"openfta_mounted_over_relative", What::OpenAfter, Move::MountOver, false},
    {"openfta_mounted_over_absolute", What::OpenAfter, Move::MountOver, true},
};

int as_nobody(const std::function<int()> &body)
{
    return kt::code(kt::forked([&] {
        if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
            setresuid(kNobody, kNobody, kNobody) != 0)
            return 125;
        return body();
    }));
}

bool holds(const std::string &path, const std::string &want)
{
    if (kt::exists(path) && kt::read_file(path) == want)
        return true;
    fprintf(stderr, "%s: %s\n", path.c_str(),
            kt::exists(path) ? ("holds \"" + kt::read_file(path) + "\"").c_str() : "gone");
    return false;
}

bool gone(const std::string &path)
{
    if (!kt::exists(path))
        return true;
    fprintf(stderr, "%s is still there\n", path.c_str());
    return false;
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

// The case, in its namespace: base/shared is nobody's, base/shared/work is
// root's working folder, base/rootonly a folder only root may enter that
// holds another service's files; base/shared/evil is what nobody links the
// folder's name to for a commit.
int moved(FsImage &img, const Row &row)
{
    const std::string base = img.dir();
    const std::string shared = base + "/shared", work = shared + "/work";
    const std::string rootonly = base + "/rootonly", evil = shared + "/evil";
    // Where root's files are after the move, and where the name leads now.
    const std::string original = row.move == Move::RenameLink ? shared + "/moved" : work;
    const std::string elsewhere =
        row.move == Move::MountOver ? work : row.what == What::Commit ? evil : rootonly;
    const std::string others = kt::pid_record(getpid());

    CHECK(mkdir(shared.c_str(), 0755) == 0 && chown(shared.c_str(), kNobody, kNobody) == 0);
    CHECK(mkdir(work.c_str(), 0755) == 0 && mkdir(rootonly.c_str(), 0700) == 0);
    kt::write_file(work + "/conf", "old\n");
    kt::write_file(rootonly + "/svc.pid", others);

    kt::Pipe ready, go;
    pid_t root = kt::start([&] {
        ready.close_r();
        go.close_w();
        CHECK(chdir(work.c_str()) == 0);
        auto name = [&](const char *n) { return row.absolute ? work + "/" + n : std::string(n); };
        ftaent *h = nullptr;
        char path[PATH_MAX] = "";
        switch (row.what) {
        case What::PidAtExit:
        case What::Remove:
            CHECK(pidflock(name("svc.pid").c_str(), PIDF_CREATE) == 0);
            break;
        case What::TmpAtExit:
            CHECK(tmpnfd(row.absolute ? work.c_str() : ".", "job", path, 0600) >= 0);
            break;
        case What::Commit:
            CHECK((h = openfta(name("conf").c_str())) != nullptr);
            CHECK(write(h->ftafd, "root's\n", 7) == 7);
            break;
        case What::OpenAfter:
            break;
        }
        // The temporary file's name, so that the other side can hold one
        // of the same name.
        const char *slash = strrchr(path, '/');
        char job[16] = {};
        snprintf(job, sizeof job, "%s", slash != nullptr ? slash + 1 : "");
        CHECK(ready.put(job, sizeof job));
        char c;
        CHECK(go.get(&c, 1));
        switch (row.what) {
        case What::Remove:
            // The release names the file the path leads to now. Through the
            // working folder that is the caller's own; an absolute name now
            // leads elsewhere, to a file the caller does not hold, and its
            // own goes at exit.
            if (row.absolute) {
                errno = 0;
                CHECK(pidflock(name("svc.pid").c_str(), PIDF_REMOVE) == -1 && errno == ENOENT);
            } else {
                CHECK(pidflock(name("svc.pid").c_str(), PIDF_REMOVE) == 0);
                CHECK(faccessat(AT_FDCWD, "svc.pid", F_OK, 0) != 0 && errno == ENOENT);
            }
            break;
        case What::Commit:
            CHECK(closefta(h, FTA_COMMIT) == 0);
            break;
        case What::OpenAfter:
            CHECK((h = openfta(name("conf").c_str())) != nullptr);
            CHECK(write(h->ftafd, "root's\n", 7) == 7);
            CHECK(closefta(h, FTA_COMMIT) == 0);
            break;
        default:
            break;
        }
        exit(0);
    });
    CHECK(root > 0);
    ready.close_w();
    go.close_r();
    char job[16];
    if (!ready.get(job, sizeof job)) {
        kt::reap(root);
        fprintf(stderr, "the root process failed before the move\n");
        return 1;
    }
    const std::string tx = "conf-fta" + std::to_string(root);

    if (row.move == Move::RenameLink) {
        int rc = as_nobody([&] {
            CHECK(rename(work.c_str(), (shared + "/moved").c_str()) == 0);
            if (row.what == What::Commit) {
                CHECK(mkdir(evil.c_str(), 0755) == 0);
                kt::write_file(evil + "/conf", "nobody's\n");
                kt::write_file(evil + "/" + tx, "planted\n");
            }
            CHECK(symlink(elsewhere.c_str(), work.c_str()) == 0);
            return 0;
        });
        CHECK(rc == 0);
    } else {
        CHECK(mount("tmpfs", work.c_str(), "tmpfs", 0, "size=1m,mode=0755") == 0);
        kt::write_file(work + "/svc.pid", others);
        kt::write_file(work + "/conf", "over\n");
        // Named as root's transaction file would be, in a folder the commit
        // has no business in.
        if (row.what == What::Commit)
            kt::write_file(work + "/" + tx, "planted\n");
    }
    if (job[0] != '\0')
        kt::write_file(elsewhere + "/" + job, "another's\n");
    CHECK(go.put("g", 1));
    go.close_w();
    int rc = kt::reap(root, kCallSeconds);
    if (rc == -1) {
        fprintf(stderr, "the root process had not ended %.0f s after the move\n", kCallSeconds);
        return 1;
    }
    CHECK(rc == 0);

    // What the name leads to now is untouched...
    if (row.move == Move::MountOver) {
        CHECK(holds(work + "/svc.pid", others));
        CHECK(holds(work + "/conf", row.what == What::OpenAfter && row.absolute ? "root's\n" : "over\n"));
        if (row.what == What::Commit)
            CHECK(holds(work + "/" + tx, "planted\n"));
    } else if (row.what == What::Commit) {
        CHECK(holds(evil + "/conf", "nobody's\n"));
        CHECK(holds(evil + "/" + tx, "planted\n"));
    } else {
        CHECK(holds(rootonly + "/svc.pid", others));
    }
    if (job[0] != '\0')
        CHECK(holds(elsewhere + "/" + job, "another's\n"));
    // ... and root's own files in the folder it made them in went as they
    // should.
    if (row.move == Move::MountOver)
        CHECK(umount2(work.c_str(), 0) == 0);
    CHECK(gone(original + "/svc.pid"));
    if (job[0] != '\0')
        CHECK(gone(original + "/" + job));
    bool committed = row.what == What::Commit || (row.what == What::OpenAfter && !row.absolute);
    CHECK(holds(original + "/conf", committed ? "root's\n" : "old\n"));
    CHECK(no_transaction_files(original));
    return 0;
}

class MovedFolder : public ::testing::TestWithParam<Row> {};

TEST_P(MovedFolder, FilesStayBoundToTheirFolder)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "mounts and another user need root";
    const Row &row = GetParam();
    kt::ScratchDir scratch;
    // nobody passes through it.
    ASSERT_EQ(chmod(scratch.path().c_str(), 0711), 0);
    int rc = kt::on_fs(Fs::Tmpfs, scratch.path(), [&](FsImage &img) { return moved(img, row); });
    ASSERT_NE(rc, kt::kNoRoom) << "the namespace cannot be made here (the reason is above)";
    EXPECT_EQ(rc, 0) << row.name;
}

INSTANTIATE_TEST_SUITE_P(Rows, MovedFolder, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row> &info) { return info.param.name; });

} // namespace
