// The file systems of fsimage.h: images made with mkfs in the scratch
// folder, loop devices that the kernel detaches on unmount, and the
// namespace every case runs in.
#include "fsimage.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testutil.h"

namespace kt {

namespace {

// The shutdown request of ext4 and XFS: one number for both, and the same
// flag for "stop now, the log unflushed".
constexpr unsigned long kGoingDown = _IOR('X', 125, uint32_t);
constexpr uint32_t kNoLogFlush = 2;

// Inode numbers that a 32-bit stat cannot hold.
constexpr unsigned long long kHighInode = 1ull << 32;

std::string tool(const char *name)
{
    for (const char *d : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
        std::string p = std::string(d) + name;
        if (access(p.c_str(), X_OK) == 0)
            return p;
    }
    return "";
}

std::string errtext(const char *what, int err)
{
    return std::string(what) + ": " + strerror(err);
}

// A loop device over image that goes away by itself once nothing holds it:
// when its file system is unmounted (the namespace's end unmounts it too),
// or when the returned descriptor is closed before anything was mounted.
int attach_loop(const std::string &image, std::string &dev, std::string &why)
{
    int ctl = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (ctl < 0) {
        why = errtext("/dev/loop-control", errno);
        return -1;
    }
    int file = open(image.c_str(), O_RDWR | O_CLOEXEC);
    if (file < 0) {
        why = errtext(image.c_str(), errno);
        close(ctl);
        return -1;
    }
    int lfd = -1;
    // Tests side by side may both be handed the same free device: the one
    // that loses is told EBUSY and asks again.
    for (int tries = 0; tries < 100 && lfd < 0; tries++) {
        int n = ioctl(ctl, LOOP_CTL_GET_FREE);
        if (n < 0) {
            why = errtext("LOOP_CTL_GET_FREE", errno);
            break;
        }
        dev = "/dev/loop" + std::to_string(n);
        int fd = -1;
        // A device the call has just made may not have its node yet.
        eventually([&] { return (fd = open(dev.c_str(), O_RDWR | O_CLOEXEC)) >= 0; }, 2);
        if (fd < 0) {
            why = errtext(dev.c_str(), errno);
            break;
        }
        struct loop_config cfg;
        memset(&cfg, 0, sizeof cfg);
        cfg.fd = static_cast<uint32_t>(file);
        cfg.info.lo_flags = LO_FLAGS_AUTOCLEAR;
        snprintf(reinterpret_cast<char *>(cfg.info.lo_file_name), LO_NAME_SIZE, "%s",
                 image.c_str());
        if (ioctl(fd, LOOP_CONFIGURE, &cfg) == 0) {
            lfd = fd;
            break;
        }
        int err = errno;
        close(fd);
        if (err != EBUSY) {
            why = errtext("LOOP_CONFIGURE", err);
            break;
        }
        usleep(1000);
    }
    if (lfd < 0 && why.empty())
        why = "no free loop device";
    close(file);
    close(ctl);
    return lfd;
}

int make_dir(const std::string &path, mode_t mode = 0755)
{
    if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
        return errno;
    return 0;
}

} // namespace

const char *fs_name(Fs kind)
{
    switch (kind) {
    case Fs::Ext4: return "ext4";
    case Fs::Xfs64: return "xfs64";
    case Fs::Tmpfs: return "tmpfs";
    case Fs::Full: return "full";
    case Fs::ReadOnly: return "readonly";
    case Fs::Overlay: return "overlay";
    }
    return "?";
}

int in_namespace(const std::function<int()> &body, double seconds)
{
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        // A group of its own, so that the limit ends whatever it started
        // (each of which holds the namespace, and with it the loop devices).
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (unshare(CLONE_NEWNS) != 0) {
            fprintf(stderr, "unshare(CLONE_NEWNS): %s\n", strerror(errno));
            _exit(kNoRoom);
        }
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            fprintf(stderr, "mount --make-rprivate /: %s\n", strerror(errno));
            _exit(kNoRoom);
        }
        // The scratch folder may itself lie under /tmp (a tree checked out
        // there): it is held open across the cover and put back at its own
        // path, a mount of its own that the fresh /tmp's state never reaches.
        int scratch = open(KAVREL_TEST_TMP, O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (scratch < 0) {
            fprintf(stderr, "open %s: %s\n", KAVREL_TEST_TMP, strerror(errno));
            _exit(kNoRoom);
        }
        if (mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV,
                  "size=16m,nr_inodes=4096,mode=1777") != 0) {
            fprintf(stderr, "tmpfs at /tmp: %s\n", strerror(errno));
            _exit(kNoRoom);
        }
        if (strncmp(KAVREL_TEST_TMP, "/tmp/", 5) == 0) {
            std::string path = KAVREL_TEST_TMP;
            for (size_t at = 5; (at = path.find('/', at)) != std::string::npos; at++)
                mkdir(path.substr(0, at).c_str(), 0755);
            mkdir(path.c_str(), 0755);
            std::string source = "/proc/self/fd/" + std::to_string(scratch);
            if (mount(source.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) {
                fprintf(stderr, "the scratch folder back at %s: %s\n", path.c_str(),
                        strerror(errno));
                _exit(kNoRoom);
            }
        }
        close(scratch);
        _exit(body());
    }
    setpgid(pid, pid);
    // Waited for without reaping, so that the group's number stays the
    // case's until everything in it is killed.
    siginfo_t info;
    bool ended = false;
    for (double end = now() + seconds; now() < end; usleep(5000)) {
        info.si_pid = 0;
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == pid) {
            ended = true;
            break;
        }
    }
    if (!ended)
        fprintf(stderr, "the case went past its limit of %.0f s\n", seconds);
    // Anything the case left running goes with it.
    kill(-pid, SIGKILL);
    int status = reap(pid);
    return ended ? code(status) : -1000 - SIGKILL;
}

FsImage::FsImage(Fs kind, const std::string &scratch,
                 const std::function<void(const std::string &)> &seed)
    : kind_(kind), scratch_(scratch), mnt_(scratch + "/mnt")
{
    if (int err = make_dir(mnt_)) {
        why_ = errtext("mkdir mnt", err);
        return;
    }
    switch (kind_) {
    case Fs::Ext4:
    case Fs::Xfs64: {
        image_ = scratch_ + "/" + fs_name(kind_) + ".img";
        std::string mkfs = tool(kind_ == Fs::Ext4 ? "mkfs.ext4" : "mkfs.xfs");
        if (mkfs.empty()) {
            why_ = std::string(kind_ == Fs::Ext4 ? "mkfs.ext4" : "mkfs.xfs") + " is not installed";
            return;
        }
        int fd = open(image_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        // Sparse: only what mkfs and the cases write takes room.
        off_t size = kind_ == Fs::Ext4 ? (64ll << 20) : (3ll << 40);
        if (fd < 0 || ftruncate(fd, size) != 0) {
            why_ = errtext("image", errno);
            if (fd >= 0)
                close(fd);
            return;
        }
        close(fd);
        // Four allocation groups of 768 GiB: inode numbers carry the group
        // above bit 31, so those of the third and fourth groups pass 2^32.
        // A small log keeps what mkfs writes small.
        std::vector<std::string> argv =
            kind_ == Fs::Ext4
                ? std::vector<std::string>{mkfs, "-q", "-F", "-b", "4096", "-E", "nodiscard", image_}
                : std::vector<std::string>{mkfs, "-q", "-K", "-f", "-d", "agcount=4",
                                           "-l", "size=64m", image_};
        Run r = run(argv);
        if (r.status != 0) {
            why_ = mkfs + " failed: " + r.err;
            return;
        }
        if (!(why_ = mount_image()).empty())
            return;
        if (kind_ == Fs::Ext4) {
            dirname_ = "d";
        } else {
            // New folders go to the groups in turn, and files to their
            // folder's group: take the first folder in a high one.
            for (int i = 0; i < 8 && dirname_.empty(); i++) {
                std::string d = "d" + std::to_string(i);
                struct stat st;
                if (mkdir((mnt_ + "/" + d).c_str(), 0755) != 0 ||
                    stat((mnt_ + "/" + d).c_str(), &st) != 0) {
                    why_ = errtext("mkdir", errno);
                    return;
                }
                if (static_cast<unsigned long long>(st.st_ino) >= kHighInode)
                    dirname_ = d;
            }
            if (dirname_.empty()) {
                why_ = "no folder of the XFS image got an inode number above 2^32";
                return;
            }
        }
        break;
    }
    case Fs::Tmpfs:
    case Fs::Full: {
        const char *opts = kind_ == Fs::Tmpfs ? "size=64m,mode=0755" : "size=256k,nr_inodes=48,mode=0755";
        if (mount("tmpfs", mnt_.c_str(), "tmpfs", 0, opts) != 0) {
            why_ = errtext("mount tmpfs", errno);
            return;
        }
        dirname_ = "d";
        break;
    }
    case Fs::ReadOnly: {
        std::string src = scratch_ + "/ro-src";
        if (int err = make_dir(src)) {
            why_ = errtext("mkdir ro-src", err);
            return;
        }
        if (int err = make_dir(src + "/d")) {
            why_ = errtext("mkdir ro-src/d", err);
            return;
        }
        if (seed)
            seed(src + "/d");
        if (mount(src.c_str(), mnt_.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            mount(nullptr, mnt_.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
            why_ = errtext("read-only bind mount", errno);
            return;
        }
        dirname_ = "d";
        break;
    }
    case Fs::Overlay: {
        // The layers on a tmpfs, which an upper layer may be on whatever
        // the scratch folder's own file system is.
        std::string base = scratch_ + "/layers";
        if (int err = make_dir(base)) {
            why_ = errtext("mkdir layers", err);
            return;
        }
        if (mount("tmpfs", base.c_str(), "tmpfs", 0, "size=64m,mode=0755") != 0) {
            why_ = errtext("mount tmpfs for the layers", errno);
            return;
        }
        for (const char *d : {"/lower", "/lower/d", "/upper", "/work"})
            if (int err = make_dir(base + d)) {
                why_ = errtext("mkdir layer", err);
                return;
            }
        if (seed)
            seed(base + "/lower/d");
        std::string opts = "lowerdir=" + base + "/lower,upperdir=" + base +
                           "/upper,workdir=" + base + "/work";
        if (mount("overlay", mnt_.c_str(), "overlay", 0, opts.c_str()) != 0) {
            why_ = errtext("mount overlay", errno);
            return;
        }
        dirname_ = "d";
        break;
    }
    }
    dir_ = mnt_ + "/" + dirname_;
    if (kind_ != Fs::ReadOnly && kind_ != Fs::Overlay) {
        if (int err = make_dir(dir_)) {
            why_ = errtext("mkdir working folder", err);
            return;
        }
        if (seed)
            seed(dir_);
    }
    struct stat st;
    if (stat(dir_.c_str(), &st) != 0) {
        why_ = errtext("stat working folder", errno);
        return;
    }
    dev_ = st.st_dev;
}

std::string FsImage::mount_image()
{
    std::string dev, why;
    int lfd = attach_loop(image_, dev, why);
    if (lfd < 0)
        return why;
    const char *type = kind_ == Fs::Ext4 ? "ext4" : "xfs";
    const char *opts = kind_ == Fs::Ext4 ? nullptr : "inode64";
    if (mount(dev.c_str(), mnt_.c_str(), type, 0, opts) != 0)
        why = errtext("mount", errno);
    close(lfd);
    return why;
}

FsImage::~FsImage()
{
    // The namespace's end would unmount what is left; done here the loop
    // devices go at once. A file still open keeps it busy: detached then.
    if (umount2(mnt_.c_str(), 0) != 0 && errno != EINVAL)
        umount2(mnt_.c_str(), MNT_DETACH);
    if (kind_ == Fs::Overlay)
        umount2((scratch_ + "/layers").c_str(), MNT_DETACH);
    if (!image_.empty())
        unlink(image_.c_str());
}

namespace {

// Writes files into dir until its file system has no room left: no data
// block, and with `inodes` no inode either. 0, or the errno of what failed.
int fill_folder(const std::string &dir, bool inodes)
{
    int fd = open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return errno;
    static const char block[65536] = {};
    size_t size = sizeof block;
    // Smaller and smaller writes, down to the last byte there is room for.
    while (size > 0) {
        if (write(fd, block, size) < 0) {
            if (errno != ENOSPC) {
                int err = errno;
                close(fd);
                return err;
            }
            size /= 2;
        }
    }
    close(fd);
    for (int i = 0; inodes; i++) {
        int f = open((dir + "/filler" + std::to_string(i)).c_str(),
                     O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (f < 0)
            return errno == ENOSPC ? 0 : errno;
        close(f);
    }
    return 0;
}

} // namespace

int FsImage::fill(bool inodes)
{
    return fill_folder(mnt_, inodes);
}

int FsImage::cover_tmp()
{
    // The namespace's own /tmp is made like the image: full, or read-only.
    // It is not covered by the image itself, which would hide a scratch
    // folder that lies under /tmp.
    if (kind_ == Fs::ReadOnly)
        return mount(nullptr, "/tmp", nullptr, MS_REMOUNT | MS_NOSUID | MS_NODEV | MS_RDONLY,
                     nullptr) == 0
                   ? 0
                   : errno;
    return fill_folder("/tmp", true);
}

int FsImage::cut()
{
    int fd = open(mnt_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    uint32_t flag = kNoLogFlush;
    int rc = ioctl(fd, kGoingDown, &flag);
    int err = rc == 0 ? 0 : errno;
    close(fd);
    return err;
}

std::string FsImage::remount()
{
    if (umount2(mnt_.c_str(), 0) != 0)
        return errtext("umount", errno);
    std::string why = mount_image();
    if (why.empty()) {
        struct stat st;
        if (stat(dir_.c_str(), &st) != 0)
            return errtext("stat working folder", errno);
        dev_ = st.st_dev;
    }
    return why;
}

int on_fs(Fs kind, const std::string &scratch, const std::function<int(FsImage &)> &body,
          const std::function<void(const std::string &)> &seed)
{
    int rc = in_namespace([&] {
        FsImage img(kind, scratch, seed);
        if (!img.why().empty()) {
            fprintf(stderr, "%s: %s\n", fs_name(kind), img.why().c_str());
            return kNoRoom;
        }
        return body(img);
    });
    // A loop device goes when its last holder does, which the kernel may
    // finish a moment after the namespace has ended.
    if (!eventually([&] { return loops_under(scratch).empty(); })) {
        std::string left;
        for (const std::string &dev : detach_loops_under(scratch))
            left += " " + dev;
        ADD_FAILURE() << fs_name(kind) << ": loop devices left attached:" << left;
    }
    return rc;
}

std::vector<std::string> loops_under(const std::string &dir)
{
    std::vector<std::string> found;
    DIR *d = opendir("/sys/block");
    if (d == nullptr)
        return found;
    while (struct dirent *e = readdir(d)) {
        if (strncmp(e->d_name, "loop", 4) != 0)
            continue;
        std::string f = std::string("/sys/block/") + e->d_name + "/loop/backing_file";
        int fd = open(f.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        std::string back = read_all(fd);
        close(fd);
        if (back.compare(0, dir.size() + 1, dir + "/") == 0)
            found.push_back(std::string("/dev/") + e->d_name);
    }
    closedir(d);
    return found;
}

std::vector<std::string> detach_loops_under(const std::string &dir)
{
    std::vector<std::string> found = loops_under(dir);
    for (const std::string &dev : found) {
        int fd = open(dev.c_str(), O_RDWR | O_CLOEXEC);
        if (fd >= 0) {
            ioctl(fd, LOOP_CLR_FD, 0);
            close(fd);
        }
    }
    return found;
}

} // namespace kt
