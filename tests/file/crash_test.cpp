// A transaction through a power cut: the file system of a loop image is
// shut down at once, its log unflushed, at a point of a commit; then it is
// mounted again, its log replayed, and the target must hold whole content
// that the point allows, never an empty or a partial file. The transaction
// files the cut process left are cleared by the next transaction.
#include <fcntl.h>
#include <sys/stat.h>

#include "fsimage.h"
#include "testutil.h"

namespace {

using kt::Fs;
using kt::FsImage;

// At the first two points something else forces the log out before the
// cut, as any other program's fsync may.
enum class Point {
    Written,   // the new content written, closefta not called
    Committed, // closefta(FTA_COMMIT) returned
    Synced,    // closefta(FTA_COMMIT | FTA_SYNC) returned
};

struct Row {
    const char *name;
    Fs fs;
    Point point;
    bool old_ok, new_ok; // what the target may hold after the cut
};

void PrintTo(const Row &row, std::ostream *os)
{
    *os << row.name;
}

const Row kRows[] = {
    {"ext4_cut_after_the_write_keeps_the_old", Fs::Ext4, Point::Written, true, false},
    {"ext4_cut_after_the_commit_keeps_old_or_new", Fs::Ext4, Point::Committed, true, true},
    {"ext4_cut_after_the_synced_commit_keeps_the_new", Fs::Ext4, Point::Synced, false, true},
    {"xfs64_cut_after_the_write_keeps_the_old", Fs::Xfs64, Point::Written, true, false},
    {"xfs64_cut_after_the_commit_keeps_old_or_new", Fs::Xfs64, Point::Committed, true, true},
    {"xfs64_cut_after_the_synced_commit_keeps_the_new", Fs::Xfs64, Point::Synced, false, true},
};

// Larger than a page and than each other, so that a torn or a short file
// shows.
const std::string kOld(64 * 1024, 'o');
const std::string kNew(96 * 1024 + 7, 'n');

const char *what(const std::string &s)
{
    if (s == kOld)
        return "the old content";
    if (s == kNew)
        return "the new content";
    if (s.empty())
        return "an empty file";
    return "a partial file";
}

int through_a_cut(FsImage &img, const Row &row)
{
    const std::string d = img.dir();
    const std::string target = d + "/conf";
    // The old content and its name are on disk before the cut is near.
    int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
    CHECK(fd >= 0 && write(fd, kOld.data(), kOld.size()) == (ssize_t)kOld.size());
    CHECK(fchmod(fd, 0640) == 0 && syncfs(fd) == 0);
    close(fd);

    // The process that commits dies with the file system: it ends with
    // _exit, as a power cut would end it, its exit handlers never run.
    pid_t pid = kt::start([&] {
        ftaent *h = openfta(target.c_str());
        CHECK(h != nullptr);
        CHECK(write(h->ftafd, kNew.data(), kNew.size()) == (ssize_t)kNew.size());
        if (row.point == Point::Committed)
            CHECK(closefta(h, FTA_COMMIT) == 0);
        else if (row.point == Point::Synced)
            CHECK(closefta(h, FTA_COMMIT | FTA_SYNC) == 0);
        if (row.point != Point::Synced) {
            int other = open((d + "/other").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            CHECK(other >= 0 && write(other, "x", 1) == 1 && fsync(other) == 0);
        }
        CHECK(img.cut() == 0);
        _exit(0);
    });
    CHECK(pid > 0);
    int rc = kt::code(kt::reap(pid));
    CHECK(rc == 0);
    std::string why = img.remount();
    if (!why.empty()) {
        fprintf(stderr, "after the cut: %s\n", why.c_str());
        return 1;
    }

    std::string now = kt::read_file(target);
    bool is_old = now == kOld, is_new = now == kNew;
    if (!((is_old && row.old_ok) || (is_new && row.new_ok))) {
        fprintf(stderr, "after the cut the target holds %s (%zu bytes)\n", what(now), now.size());
        return 1;
    }
    struct stat st;
    CHECK(stat(target.c_str(), &st) == 0 && (st.st_mode & 07777) == 0640);
    // The log that was forced out holds the transaction file of a process
    // that is gone now.
    const std::string left = target + "-fta" + std::to_string(pid);
    if (row.point == Point::Written && !kt::exists(left)) {
        fprintf(stderr, "the cut left no %s to clear\n", left.c_str());
        return 1;
    }

    // A transaction of another process clears what the cut one left.
    rc = kt::code(kt::forked([&] {
        ftaent *h = openfta(target.c_str());
        CHECK(h != nullptr);
        CHECK(closefta(h, 0) == 0);
        return 0;
    }));
    CHECK(rc == 0);
    for (const std::string &n : kt::names_in(d))
        if (n.find("-fta") != std::string::npos) {
            fprintf(stderr, "left behind after the next transaction: %s\n", n.c_str());
            return 1;
        }
    CHECK(kt::read_file(target) == now);
    return 0;
}

class PowerCut : public ::testing::TestWithParam<Row> {};

TEST_P(PowerCut, LeavesWholeContent)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "loop devices and mounts need root";
    const Row &row = GetParam();
    kt::ScratchDir scratch;
    int rc = kt::on_fs(row.fs, scratch.path(), [&](FsImage &img) { return through_a_cut(img, row); });
    ASSERT_NE(rc, kt::kNoRoom) << kt::fs_name(row.fs) << " cannot be made here (the reason is above)";
    EXPECT_EQ(rc, 0) << row.name;
}

INSTANTIATE_TEST_SUITE_P(Rows, PowerCut, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row> &info) { return info.param.name; });

} // namespace
