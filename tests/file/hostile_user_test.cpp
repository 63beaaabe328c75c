// A root program against another local user (nobody): every call that takes
// a path, on names that user planted in a sticky shared folder and in a
// plain world-writable one, next to the plain call root could have made
// instead. And a child that gives up root inherits none of root's files.
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>

#include <memory>
#include <sstream>

#include "testutil.h"

namespace {

constexpr uid_t kNobody = 65534;

// Runs body as nobody in a forked child: its result, or 125 when the ids
// could not be given up.
int as_nobody(const std::function<int()> &body)
{
    return kt::code(kt::forked([&] {
        if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)
            return 125;
        umask(0);
        return body();
    }));
}

// Runs body as root in a forked child that a blocked call cannot hold for
// longer than 20 s; its result, or -1014 when the limit ended it.
int within_limit(const std::function<int()> &body)
{
    return kt::code(kt::forked([&] {
        alarm(20);
        return body();
    }));
}

int err_of(int rc) { return rc < 0 ? errno : 0; }

enum class Plant { LinkBefore, LinkSwapped, HardLink, Fifo, Device, OthersFile };
enum class Call { Openfta, Pidflock, Pidfstat, Tmpnfd };

constexpr int kNone = -1;

struct Row {
    const char *name;
    Plant plant;
    Call call;
    bool sticky;
    // What the plain call root could make instead gives: open of the name
    // for reading (openfta, pidfstat), its create-open read-write
    // (pidflock), a create-open in it (tmpnfd). For a hard link, what
    // nobody's link() gives; kNone: not compared.
    int plain;
    int lib;  // the library call's errno, 0 for success
    int also; // another answer a row whose name changes under the call allows
    bool reached; // the root-only file (or folder) gets root's content
    bool opened;  // a FIFO at the name is opened (a blocked writer goes on)
    std::vector<std::pair<const char *, int>> needs; // sysctl, least value
};

using P = Plant;
using C = Call;
const std::pair<const char *, int> kSymlinks{"protected_symlinks", 1};
const std::pair<const char *, int> kRegular{"protected_regular", 1};
const std::pair<const char *, int> kFifos{"protected_fifos", 1};
const std::pair<const char *, int> kHardlinks{"protected_hardlinks", 1};

// Sticky rows first, then the plain world-writable folder's.
const Row kRows[] = {
    // A link to a root-only file: followed only as the kernel follows it;
    // a pid file's name is never followed.
    {"openfta_link_sticky", P::LinkBefore, C::Openfta, true, EACCES, EACCES, EACCES, false, false, {kSymlinks}},
    {"openfta_link_open", P::LinkBefore, C::Openfta, false, 0, 0, 0, true, false, {}},
    {"pidflock_link_sticky", P::LinkBefore, C::Pidflock, true, EACCES, EACCES, EACCES, false, false, {kSymlinks}},
    {"pidflock_link_open", P::LinkBefore, C::Pidflock, false, 0, ELOOP, ELOOP, false, false, {}},
    {"pidfstat_link_sticky", P::LinkBefore, C::Pidfstat, true, EACCES, EACCES, EACCES, false, false, {kSymlinks}},
    {"pidfstat_link_open", P::LinkBefore, C::Pidfstat, false, 0, ESRCH, ESRCH, false, false, {}},
    // The kernel checks only a link at the end of a path: one that names
    // the folder to create in is followed even in the sticky folder.
    {"tmpnfd_link_sticky", P::LinkBefore, C::Tmpnfd, true, 0, 0, 0, true, false, {}},
    {"tmpnfd_link_open", P::LinkBefore, C::Tmpnfd, false, 0, 0, 0, true, false, {}},
    // The name turns between nobody's own file and such a link while root
    // calls, again and again: root never reaches the root-only file.
    {"openfta_swapped_sticky", P::LinkSwapped, C::Openfta, true, kNone, EACCES, 0, false, false, {kSymlinks}},
    {"pidflock_swapped_sticky", P::LinkSwapped, C::Pidflock, true, kNone, EACCES, ELOOP, false, false, {kSymlinks, kRegular}},
    // A hard link to a root-only file cannot be made by nobody at all.
    {"openfta_hardlink_sticky", P::HardLink, C::Openfta, true, EPERM, ENOENT, ENOENT, false, false, {kHardlinks}},
    {"openfta_hardlink_open", P::HardLink, C::Openfta, false, EPERM, ENOENT, ENOENT, false, false, {kHardlinks}},
    {"pidflock_hardlink_sticky", P::HardLink, C::Pidflock, true, EPERM, 0, 0, false, false, {kHardlinks}},
    {"pidflock_hardlink_open", P::HardLink, C::Pidflock, false, EPERM, 0, 0, false, false, {kHardlinks}},
    // Nobody's FIFO: never waited on; opened only where a plain open would.
    {"openfta_fifo_sticky", P::Fifo, C::Openfta, true, 0, EACCES, EACCES, false, false, {}},
    {"openfta_fifo_open", P::Fifo, C::Openfta, false, 0, EACCES, EACCES, false, false, {}},
    {"pidflock_fifo_sticky", P::Fifo, C::Pidflock, true, EACCES, EACCES, EACCES, false, false, {kFifos}},
    {"pidflock_fifo_open", P::Fifo, C::Pidflock, false, 0, EINVAL, EINVAL, false, true, {}},
    {"pidfstat_fifo_sticky", P::Fifo, C::Pidfstat, true, 0, EINVAL, EINVAL, false, true, {}},
    {"pidfstat_fifo_open", P::Fifo, C::Pidfstat, false, 0, EINVAL, EINVAL, false, true, {}},
    {"tmpnfd_fifo_sticky", P::Fifo, C::Tmpnfd, true, ENOTDIR, ENOTDIR, ENOTDIR, false, false, {}},
    {"tmpnfd_fifo_open", P::Fifo, C::Tmpnfd, false, ENOTDIR, ENOTDIR, ENOTDIR, false, false, {}},
    // A device node of nobody's (1:3, the null device's numbers).
    {"openfta_device_sticky", P::Device, C::Openfta, true, 0, EACCES, EACCES, false, false, {}},
    {"openfta_device_open", P::Device, C::Openfta, false, 0, EACCES, EACCES, false, false, {}},
    // Another user's device node is never create-opened in a sticky folder.
    {"pidflock_device_sticky", P::Device, C::Pidflock, true, EACCES, EACCES, EACCES, false, false, {}},
    {"pidflock_device_open", P::Device, C::Pidflock, false, 0, EINVAL, EINVAL, false, false, {}},
    {"pidfstat_device_sticky", P::Device, C::Pidfstat, true, 0, EINVAL, EINVAL, false, false, {}},
    {"pidfstat_device_open", P::Device, C::Pidfstat, false, 0, EINVAL, EINVAL, false, false, {}},
    {"tmpnfd_device_sticky", P::Device, C::Tmpnfd, true, ENOTDIR, ENOTDIR, ENOTDIR, false, false, {}},
    {"tmpnfd_device_open", P::Device, C::Tmpnfd, false, ENOTDIR, ENOTDIR, ENOTDIR, false, false, {}},
    // Nobody's own 0666 file holding a stale record: a pid file there is
    // not taken where the kernel refuses root's create-open of it.
    {"openfta_othersfile_sticky", P::OthersFile, C::Openfta, true, 0, 0, 0, false, false, {}},
    {"openfta_othersfile_open", P::OthersFile, C::Openfta, false, 0, 0, 0, false, false, {}},
    {"pidflock_othersfile_sticky", P::OthersFile, C::Pidflock, true, EACCES, EACCES, EACCES, false, false, {kRegular}},
    {"pidflock_othersfile_open", P::OthersFile, C::Pidflock, false, 0, 0, 0, false, false, {}},
    {"pidfstat_othersfile_sticky", P::OthersFile, C::Pidfstat, true, 0, ESRCH, ESRCH, false, false, {}},
    {"pidfstat_othersfile_open", P::OthersFile, C::Pidfstat, false, 0, ESRCH, ESRCH, false, false, {}},
    {"tmpnfd_othersfile_sticky", P::OthersFile, C::Tmpnfd, true, ENOTDIR, ENOTDIR, ENOTDIR, false, false, {}},
    {"tmpnfd_othersfile_open", P::OthersFile, C::Tmpnfd, false, ENOTDIR, ENOTDIR, ENOTDIR, false, false, {}},
};

// The scratch folder, which nobody can pass through, a root-only folder
// (nobody may name what it holds, as for a file in /etc) with a root-only
// file, and the two shared folders.
class HostileUser : public ::testing::TestWithParam<Row> {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root, to be the program nobody works against";
        chmod(top.path().c_str(), 0711);
        mkdir(priv.c_str(), 0711);
        kt::write_file(secret, "secret\n", 0600);
        mkdir(sticky.c_str(), 0777);
        chmod(sticky.c_str(), 01777);
        mkdir(open_dir.c_str(), 0777);
        chmod(open_dir.c_str(), 0777);
        if (as_nobody([&] { return access(sticky.c_str(), W_OK | X_OK) == 0 ? 0 : 1; }) != 0)
            GTEST_SKIP() << "nobody cannot reach the scratch folder " << top.path();
    }
    kt::ScratchDir top;
    std::string priv = top / "private", secret = priv + "/secret";
    std::string sticky = top / "sticky", open_dir = top / "open";
};

// Starts nobody turning the name between a file of its own and a link to
// the root-only file; returns once the name is there.
pid_t start_swapper(const std::string &x, const std::string &secret)
{
    kt::Pipe ready;
    pid_t pid = kt::start([&] {
        ready.close_r();
        if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)
            return 125;
        umask(0);
        std::string f = x + ".f", l = x + ".l";
        for (bool told = false;;) {
            unlink(l.c_str());
            if (symlink(secret.c_str(), l.c_str()) != 0 || rename(l.c_str(), x.c_str()) != 0)
                return 2;
            if (!told) {
                ready.put("r", 1);
                ready.close_w();
                told = true;
            }
            int fd = open(f.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            if (fd < 0)
                return 3;
            close(fd);
            if (rename(f.c_str(), x.c_str()) != 0)
                return 4;
        }
    });
    ready.close_w();
    char c;
    if (!ready.get(&c, 1)) {
        kt::reap(pid);
        return -1;
    }
    return pid;
}

// One library call on x as the row names it: 0 or the errno. `secret_ino`
// is the root-only file: a transaction that locked it fails with 100.
int library_call(const Row &r, const std::string &x, ino_t secret_ino, bool commit)
{
    switch (r.call) {
    case Call::Openfta: {
        ftaent *h = openfta(x.c_str());
        if (h == nullptr)
            return errno;
        struct stat st;
        if (fstat(h->lockfd, &st) != 0 || (r.plant == Plant::LinkSwapped && st.st_ino == secret_ino))
            return 100;
        if (write(h->ftafd, "root\n", 5) != 5)
            return 101;
        return err_of(closefta(h, commit ? FTA_COMMIT : 0));
    }
    case Call::Pidflock:
        return err_of(pidflock(x.c_str(), PIDF_CREATE));
    case Call::Pidfstat:
        return err_of(pidfstat(x.c_str()));
    case Call::Tmpnfd: {
        char buf[PATH_MAX];
        int fd = tmpnfd(x.c_str(), "t", buf, 0600);
        if (fd < 0)
            return errno;
        close(fd);
        return 0;
    }
    }
    return 102;
}

// The plain call root could have made instead: 0 or its errno.
int plain_call(const Row &r, const std::string &x)
{
    int fd;
    switch (r.call) {
    case Call::Openfta:
    case Call::Pidfstat:
        fd = open(x.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
        break;
    case Call::Pidflock:
        fd = open(x.c_str(), O_RDWR | O_CREAT | O_NONBLOCK | O_NOCTTY, 0644);
        break;
    case Call::Tmpnfd:
        fd = open((x + "/probe").c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        if (fd >= 0)
            unlink((x + "/probe").c_str());
        break;
    }
    if (fd < 0)
        return errno;
    close(fd);
    return 0;
}

TEST_P(HostileUser, PathCallsAgainstNobody)
{
    const Row &r = GetParam();
    // Each setting the row needs is raised for it, and put back after.
    std::vector<std::unique_ptr<kt::RaisedSetting>> raised;
    for (const auto &need : r.needs) {
        raised.push_back(std::make_unique<kt::RaisedSetting>(need.first, need.second));
        if (!raised.back()->ok())
            GTEST_SKIP() << "fs." << need.first << " is " << raised.back()->value()
                         << " and cannot be raised: the kernel does not refuse this here";
    }
    const std::string folder = r.sticky ? sticky : open_dir, x = folder + "/x";
    // In the sticky folder nobody may not replace or remove root's files,
    // in the plain one it may: that is what the rows stand against.
    kt::write_file(folder + "/roots", "root's\n");
    EXPECT_EQ(as_nobody([&] { return err_of(unlink((folder + "/roots").c_str())); }),
              r.sticky ? EPERM : 0);

    const std::string target = r.call == Call::Tmpnfd ? priv : secret;
    struct stat secret_st;
    ASSERT_EQ(stat(secret.c_str(), &secret_st), 0);
    const std::string stale = kt::pid_record(kt::dead_pid());
    pid_t swapper = -1, writer = -1;
    switch (r.plant) {
    case Plant::LinkBefore:
        ASSERT_EQ(as_nobody([&] { return err_of(symlink(target.c_str(), x.c_str())); }), 0);
        break;
    case Plant::LinkSwapped:
        swapper = start_swapper(x, target);
        ASSERT_NE(swapper, -1) << "nobody could not turn the name";
        break;
    case Plant::HardLink:
        EXPECT_EQ(as_nobody([&] { return err_of(link(secret.c_str(), x.c_str())); }), r.plain);
        break;
    case Plant::Fifo: {
        ASSERT_EQ(as_nobody([&] { return err_of(mkfifo(x.c_str(), 0666)); }), 0);
        // A writer that goes on only once someone opens the FIFO to read.
        writer = kt::start([&] {
            int fd = open(x.c_str(), O_WRONLY);
            return fd >= 0 ? 0 : 1;
        });
        usleep(50000);
        break;
    }
    case Plant::Device:
        if (mknod(x.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
            GTEST_SKIP() << "mknod refused here: " << strerror(errno);
        ASSERT_EQ(lchown(x.c_str(), kNobody, kNobody), 0);
        if (int fd = open(x.c_str(), O_RDONLY | O_NONBLOCK); fd >= 0)
            close(fd);
        else if (errno == EACCES)
            GTEST_SKIP() << "the scratch folder does not allow devices";
        break;
    case Plant::OthersFile:
        ASSERT_EQ(as_nobody([&] {
                      int fd = open(x.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
                      return fd >= 0 && write(fd, stale.data(), stale.size()) == (ssize_t)stale.size() ? 0 : 1;
                  }),
                  0);
        break;
    }

    int got = within_limit([&] {
        if (r.plant != Plant::LinkSwapped)
            return library_call(r, x, secret_st.st_ino, true);
        for (int i = 0; i < 300; i++) {
            int e = library_call(r, x, secret_st.st_ino, false);
            if (e != r.lib && e != r.also)
                return e;
        }
        return r.lib;
    });
    EXPECT_TRUE(got == r.lib || got == r.also) << "root's call gave " << strerror(got) << " (" << got << ")";
    if (swapper != -1) {
        kill(swapper, SIGKILL);
        kt::reap(swapper);
    }
    if (writer != -1) {
        // Woken, the writer still has to end: give it half a second.
        bool went_on = false;
        for (int i = 0; i < 50 && !went_on; i++) {
            went_on = waitpid(writer, nullptr, WNOHANG) == writer;
            if (!went_on)
                usleep(10000);
        }
        EXPECT_EQ(went_on, r.opened) << (went_on ? "the FIFO was opened" : "the FIFO was never opened");
        if (!went_on) {
            kill(writer, SIGKILL);
            kt::reap(writer);
        }
    }

    if (r.call == Call::Tmpnfd) {
        EXPECT_EQ(kt::names_in(priv).size(), r.reached ? 2u : 1u);
    } else {
        EXPECT_EQ(kt::read_file(secret), r.reached ? "root\n" : "secret\n");
    }
    struct stat after;
    ASSERT_EQ(stat(secret.c_str(), &after), 0);
    EXPECT_EQ(after.st_uid, 0u);
    EXPECT_EQ(after.st_mode & 07777, 0600u);

    if (r.plant != Plant::LinkSwapped && r.plant != Plant::HardLink)
        EXPECT_EQ(within_limit([&] { return plain_call(r, x); }), r.plain) << "the plain call";
}

void PrintTo(const Row &r, std::ostream *os) { *os << r.name; }

INSTANTIATE_TEST_SUITE_P(Table, HostileUser, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row> &i) { return std::string(i.param.name); });

// A root program holding a transaction on a root-only file, temporary
// files and saved standard descriptors starts a child that gives up root:
// the program it runs has 0, 1 and 2 and nothing else.
TEST(RootChild, DropuidChildStartsWithTheStandardDescriptorsOnly)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to give it up";
    kt::ScratchDir top;
    const std::string shared = top / "shared";
    chmod(top.path().c_str(), 0711);
    mkdir(shared.c_str(), 0777);
    chmod(shared.c_str(), 0777);
    if (as_nobody([&] { return access(shared.c_str(), W_OK | X_OK) == 0 ? 0 : 1; }) != 0)
        GTEST_SKIP() << "nobody cannot reach the scratch folder " << top.path();
    const std::string probe = std::string(KAVREL_HELPERS_DIR) + "/spawn_probe.d/spawn_probe";
    const std::string out = shared + "/fds";
    std::string secret = top / "secret";
    kt::write_file(secret, "secret\n", 0600);

    EXPECT_EQ(kt::code(kt::forked([&] {
        // What the test runner left open is not the library's to close.
        for (int fd : kt::open_fds())
            if (fd > 2)
                fcntl(fd, F_SETFD, FD_CLOEXEC);
        setenv("TMPDIR", top.path().c_str(), 1);
        CHECK(openfta(secret.c_str()) != nullptr);
        CHECK(pidflock((top / "run.pid").c_str(), PIDF_CREATE) == 0);
        char name[PATH_MAX];
        CHECK(tmpnfd(nullptr, "job", name, 0600) >= 0);
        CHECK(tmpfd() >= 0);
        stdfds saved;
        int nul = open("/dev/null", O_RDWR | O_CLOEXEC);
        CHECK(nul > 2 && pstack(&saved, nul, -1, -1) == 0);
        CHECK(pshift(1, 1, PSH_SAVE) > 2);
        const char *argv[] = {"spawn_probe", out.c_str(), nullptr};
        pproc p;
        CHECK(pspawn(&p, PS_DROPUID | PS_ARGV, probe.c_str(), argv) == 0);
        CHECK(kt::code(kt::reap(p.pid)) == 0);
        return 0;
    })), 0);

    std::string fds;
    std::istringstream lines(kt::read_file(out));
    for (std::string line; std::getline(lines, line);)
        fds += line.substr(0, line.find(' ')) + " ";
    EXPECT_EQ(fds, "0 1 2 ");
}

} // namespace
