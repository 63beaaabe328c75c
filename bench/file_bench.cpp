// Files in the scratch folder: named temporary files, pid files and the
// transactional replacement of a file, each against what a program would
// write by hand with the C library.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "harness.h"
#include "kavrel.h"

namespace {

// Each run makes one temporary file and removes it again, so files do not pile up between
// iterations. The path buffers sit behind shared_ptr because a lambda's captures are const inside
// its call: a vector captured by value could not be written to.
std::vector<kb::Contestant> temporaries()
{
    const std::string dir = kb::scratch();
    auto path = std::make_shared<std::vector<char>>(dir.size() + strlen("kb") + 7);
    const std::string tmpl = kb::scratch_path("kbXXXXXX");
    auto name = std::make_shared<std::vector<char>>(tmpl.size() + 1);
    return {
        {"ours",
         [dir, path] {
             int fd = tmpnfd(dir.c_str(), "kb", path->data(), 0600);
             if (fd < 0)
                 return false;
             close(fd);
             return tmpnclr(path->data(), TMPN_UNLINK) == 0;
         }},
        {"mkstemp+unlink",
         [tmpl, name] {
             // mkstemp overwrites the six X's in place and fails on a name that no longer ends in
             // them, so the template is copied back before each call. The size includes the
             // terminating null.
             memcpy(name->data(), tmpl.c_str(), name->size());
             int fd = mkstemp(name->data());
             if (fd < 0)
                 return false;
             close(fd);
             return unlink(name->data()) == 0;
         }},
    };
}

// The contestants use separate names and each removes its file before the run ends: the peer's
// O_EXCL open fails while the name still exists.
std::vector<kb::Contestant> pidfiles()
{
    const std::string ours = kb::scratch_path("kb.pid");
    const std::string peer = kb::scratch_path("kb2.pid");
    return {
        {"ours",
         [ours] {
             return pidflock(ours.c_str(), PIDF_CREATE) == 0 &&
                    pidflock(ours.c_str(), PIDF_REMOVE) == 0;
         }},
        {"open+write+unlink",
         [peer] {
             int fd = open(peer.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
             if (fd < 0)
                 return false;
             char rec[16];
             // The record is eleven bytes: pid 1234 gives six spaces, four digits and a newline. A
             // 32-bit pid has at most ten digits, so it fits with the terminator.
             int n = snprintf(rec, sizeof rec, "%10lu\n", static_cast<unsigned long>(getpid()));
             bool ok = write(fd, rec, static_cast<size_t>(n)) == n;
             close(fd);
             // The unlink stands before ok, so a short write still removes the file and only then
             // counts as a failure.
             return unlink(peer.c_str()) == 0 && ok;
         }},
    };
}

constexpr std::size_t kContent = 4096;
// Filled by make_target, which therefore has to run before a contestant writes from it.
char content[kContent];

// Creates or empties the target and fills it with 4096 bytes, so that each contestant replaces an
// existing file. On failure it has already marked the state, and the caller only returns an empty
// list.
bool make_target(benchmark::State &state, const std::string &path)
{
    memset(content, 'k', sizeof content);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    bool ok = fd >= 0 && write(fd, content, kContent) == static_cast<ssize_t>(kContent);
    if (fd >= 0)
        close(fd);
    if (!ok)
        state.SkipWithError("cannot write the target file");
    return ok;
}

std::vector<kb::Contestant> transactions(benchmark::State &state)
{
    const std::string ours = kb::scratch_path("kb.table");
    const std::string peer = kb::scratch_path("kb2.table");
    const std::string fresh = peer + ".new";
    if (!make_target(state, ours) || !make_target(state, peer))
        return {};
    return {
        {"ours",
         [ours] {
             ftaent *h = openfta(ours.c_str());
             if (h == nullptr)
                 return false;
             bool ok = write(h->ftafd, content, kContent) == static_cast<ssize_t>(kContent);
             // closefta is called whatever the write returned, so that the handle is closed on
             // this path too; ok then decides the result.
             return closefta(h, FTA_COMMIT) == 0 && ok;
         }},
        // A commit puts the data and mode on disk before the rename: so
        // does the peer.
        {"write+fsync+rename",
         [peer, fresh] {
             // O_EXCL needs the name to be free. The rename below moves the file away and so frees
             // it for the next run.
             int fd = open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
             if (fd < 0)
                 return false;
             // The file starts as 0600 and fchmod then sets exactly 0644, which the umask does not
             // alter; fsync comes last so that it covers data and mode.
             bool ok = write(fd, content, kContent) == static_cast<ssize_t>(kContent) &&
                       fchmod(fd, 0644) == 0 && fsync(fd) == 0;
             close(fd);
             return rename(fresh.c_str(), peer.c_str()) == 0 && ok;
         }},
    };
}

// The same replacement made to survive a crash: each side puts the data on
// disk before the rename and the folder's entry after it.
std::vector<kb::Contestant> durable_transactions(benchmark::State &state)
{
    const std::string ours = kb::scratch_path("kb.durable");
    const std::string peer = kb::scratch_path("kb2.durable");
    const std::string fresh = peer + ".new";
    const std::string folder = kb::scratch();
    if (!make_target(state, ours) || !make_target(state, peer))
        return {};
    return {
        {"ours",
         [ours] {
             ftaent *h = openfta(ours.c_str());
             if (h == nullptr)
                 return false;
             bool ok = write(h->ftafd, content, kContent) == static_cast<ssize_t>(kContent);
             return closefta(h, FTA_COMMIT | FTA_SYNC) == 0 && ok;
         }},
        {"write+fsync+rename+fsync(folder)",
         [peer, fresh, folder] {
             int fd = open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
             if (fd < 0)
                 return false;
             bool ok = write(fd, content, kContent) == static_cast<ssize_t>(kContent) &&
                       fchmod(fd, 0644) == 0 && fsync(fd) == 0;
             close(fd);
             ok = rename(fresh.c_str(), peer.c_str()) == 0 && ok;
             // A rename changes the folder, not the file, so the folder needs an fsync of its own,
             // through a descriptor opened read-only.
             int dfd = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
             ok = dfd >= 0 && fsync(dfd) == 0 && ok;
             if (dfd >= 0)
                 close(dfd);
             return ok;
         }},
    };
}

} // namespace

namespace kb {

// The names given to compare must equal the contest name, a slash and the contestant's name; a row
// whose names match no result is left out of the table. The last number is the highest accepted
// ratio of ours to the peer: 11 us against 10 us is 1.1 and meets 1.2.
void register_files()
{
    contest("tmpnfd", [](benchmark::State &) { return temporaries(); })->MinTime(0.5);
    compare("tmpnfd + tmpnclr(TMPN_UNLINK), vs mkstemp+unlink", "tmpnfd/ours",
            "tmpnfd/mkstemp+unlink", 1.2);

    contest("pidflock", [](benchmark::State &) { return pidfiles(); })->MinTime(0.5);
    compare("pidflock create + remove, vs open(O_EXCL)+write+unlink", "pidflock/ours",
            "pidflock/open+write+unlink", 1.4);

    contest("openfta", transactions)->MinTime(0.5);
    compare("openfta + 4 KiB + closefta commit, vs write+fsync+rename", "openfta/ours",
            "openfta/write+fsync+rename", 1.3);

    contest("openfta durable", durable_transactions)->MinTime(0.5);
    compare("openfta + 4 KiB + closefta commit and folder sync, vs write+fsync+rename+fsync(folder)",
            "openfta durable/ours", "openfta durable/write+fsync+rename+fsync(folder)", 1.3);
}

} // namespace kb
