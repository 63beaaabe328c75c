// Real file systems for the file tests: each one made in the test's scratch
// folder and mounted in a mount namespace of a forked child's own, so that
// nothing outside the scratch folder and the namespace ever sees it.
#ifndef KAVREL_FSIMAGE_H
#define KAVREL_FSIMAGE_H

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace kt {

enum class Fs {
    Ext4,      // a loop image with its journal
    Xfs64,     // a 3 TiB sparse loop image whose working folder lies in an
               // allocation group where inode numbers are above 2^32
    Tmpfs,     // a small tmpfs
    Full,      // a tiny tmpfs that fill() leaves without room
    ReadOnly,  // a read-only bind mount of a folder that holds the seeds
    Overlay,   // an overlay whose seeds lie in the lower layer
};

const char *fs_name(Fs kind);

// The time limit for a whole case, mkfs and mounts included.
constexpr double kCaseSeconds = 60;

// Runs body in a forked child of its own process group, in a mount
// namespace of its own (every mount private) with a fresh tmpfs at /tmp, so
// that a library call that falls back on /tmp stays inside; a scratch
// folder under /tmp is mounted back at its path. The child and
// everything it started are killed when the limit passes, and die with the
// test process. Returns the child's exit status, or -1000 - signal; kNoRoom
// (with the reason on stderr) when the namespace could not be made.
int in_namespace(const std::function<int()> &body, double seconds = kCaseSeconds);
constexpr int kNoRoom = 76;


// One file system of the given kind under scratch, mounted at scratch/mnt.
// In a child made by in_namespace only. seed, when given, fills the working
// folder before the cases run: before the mount for ReadOnly and Overlay,
// whose seeds are the read-only folder's and the lower layer's files.
class FsImage {
public:
    FsImage(Fs kind, const std::string &scratch,
            const std::function<void(const std::string &)> &seed = {});
    ~FsImage();
    FsImage(const FsImage &) = delete;
    FsImage &operator=(const FsImage &) = delete;

    // Empty when the file system is mounted, else what failed.
    const std::string &why() const { return why_; }
    Fs kind() const { return kind_; }
    const std::string &mnt() const { return mnt_; }
    // The folder the cases work in, on the file system.
    const std::string &dir() const { return dir_; }
    dev_t dev() const { return dev_; }

    // Uses up the room on the file system: its data blocks, and with inodes
    // also every inode, so that no new file can be made. 0 or an errno.
    int fill(bool inodes);
    // Makes the namespace's /tmp like this file system (full, or
    // read-only), so that a fall-back on /tmp meets the same conditions.
    int cover_tmp();
    // The power cut: the file system stops at once, its log not flushed
    // (ext4 and XFS only). 0 or an errno.
    int cut();
    // Unmounts and mounts the image again, its log replayed. Empty, or what
    // failed.
    std::string remount();

private:
    std::string mount_image();

    Fs kind_;
    std::string scratch_, image_, mnt_, dir_, why_, dirname_;
    dev_t dev_ = 0;
};

// Runs body on a new file system of the given kind under scratch, in a
// namespace of its own (in_namespace): body's result, or kNoRoom with the
// reason on stderr when the file system could not be made. A loop device
// over the scratch folder left behind afterwards fails the test, and is
// detached.
int on_fs(Fs kind, const std::string &scratch, const std::function<int(FsImage &)> &body,
          const std::function<void(const std::string &)> &seed = {});

// Loop devices whose backing file lies under dir.
std::vector<std::string> loops_under(const std::string &dir);
// Detaches them; their names.
std::vector<std::string> detach_loops_under(const std::string &dir);

} // namespace kt

#endif
