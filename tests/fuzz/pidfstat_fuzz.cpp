// The pid-file reader, through pidfstat and through a creation with
// pidflock, against a model of the record rules. The input is the file's
// whole content. Whether the named process is alive is asked of the system
// once per input and pid, and that one answer is given to the model and to
// the library alike: a process of the machine that came or went between two
// questions would otherwise make them differ.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fuzz_util.h"
#include "kavrel.h"

namespace {

struct Liveness {
    pid_t pid;
    long rc;
    int err;
};
// The answers of this input, asked of the kernel on first use.
std::vector<Liveness> answers;

} // namespace

// The library is linked into this program, so its calls of getpgid come
// here as well as the model's.
extern "C" pid_t getpgid(pid_t pid) noexcept
{
    for (const Liveness &a : answers) {
        if (a.pid == pid) {
            if (a.rc == -1)
                errno = a.err;
            return static_cast<pid_t>(a.rc);
        }
    }
    const long rc = syscall(SYS_getpgid, pid);
    const int err = errno;
    answers.push_back({pid, rc, err});
    errno = err;
    return static_cast<pid_t>(rc);
}

namespace {

struct Answer {
    pid_t pid; // -1 for no live owner
    int err;   // errno with -1
};

bool digit(char c) { return c >= '0' && c <= '9'; }

// What one read of at most 20 bytes gives: 1 to 19 bytes of digits, blanks
// and newlines; a number after blanks and newlines, octal when it starts
// with 0, and too large a number held at LONG_MAX as strtol does; right
// behind the number a newline or the end of the data. A number above 0
// names a live owner when getpgid finds it; 0 names no one.
Answer model(const std::string &content)
{
    const std::string d = content.substr(0, 20);
    if (d.empty() || d.size() == 20)
        return {-1, ESRCH};
    for (char c : d)
        if (!digit(c) && c != ' ' && c != '\n')
            return {-1, ESRCH};
    size_t i = 0;
    while (i < d.size() && (d[i] == ' ' || d[i] == '\n'))
        i++;
    if (i == d.size())
        return {-1, ESRCH};
    const long base = d[i] == '0' ? 8 : 10;
    long value = 0;
    bool huge = false;
    while (i < d.size() && digit(d[i]) && d[i] - '0' < base) {
        const long v = d[i] - '0';
        if (value > (0x7fffffffL - v) / base)
            huge = true;
        else
            value = value * base + v;
        i++;
    }
    if (huge)
        value = 0x7fffffffL;
    if (i < d.size() && d[i] != '\n')
        return {-1, ESRCH};
    const pid_t pid = static_cast<pid_t>(value);
    if (pid <= 0)
        return {-1, ESRCH};
    if (getpgid(pid) == -1)
        return {-1, errno};
    return {pid, 0};
}

std::string dir, path;

void remove_scratch()
{
    unlink(path.c_str());
    rmdir(dir.c_str());
}

void put(const std::string &content)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    KF_REQUIRE(fd >= 0, "cannot write %s: %s", path.c_str(), strerror(errno));
    KF_REQUIRE(write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()),
               "short write to %s", path.c_str());
    close(fd);
}

std::string get()
{
    std::string s;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    KF_REQUIRE(fd >= 0, "cannot read %s: %s", path.c_str(), strerror(errno));
    char buf[512];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        s.append(buf, static_cast<size_t>(n));
    close(fd);
    return s;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    char tmpl[] = KAVREL_FUZZ_TMP "/pidfstat-XXXXXX";
    KF_REQUIRE(mkdtemp(tmpl) != nullptr, "mkdtemp in %s: %s", KAVREL_FUZZ_TMP, strerror(errno));
    dir = tmpl;
    path = dir + "/pid";
    atexit(remove_scratch);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The reader looks at 20 bytes at most; longer inputs only cost time.
    const std::string content(reinterpret_cast<const char *>(data), size < 64 ? size : 64);
    answers.clear();
    const Answer want = model(content);
    auto where = [&] { return "content " + kf::show(content); };
    put(content);

    const int free_fd = kf::lowest_free_fd();
    errno = 0;
    const pid_t got = pidfstat(path.c_str());
    const int err = errno;
    KF_REQUIRE(got == want.pid, "pidfstat: %s: %d, model %d", where().c_str(), got, want.pid);
    if (want.pid == -1)
        KF_REQUIRE(err == want.err, "pidfstat: %s: errno %d, model %d", where().c_str(), err,
                   want.err);
    KF_REQUIRE(kf::lowest_free_fd() == free_fd, "pidfstat: %s: a descriptor was left open",
               where().c_str());

    // Creation takes the file over exactly when no live process owns it,
    // and then leaves the caller's record alone in it.
    const int rc = pidflock(path.c_str(), PIDF_CREATE);
    const int cerr = errno;
    const std::string after = get();
    if (want.pid == -1) {
        char rec[16];
        snprintf(rec, sizeof rec, "%10lu\n", static_cast<unsigned long>(getpid()));
        KF_REQUIRE(rc == 0, "PIDF_CREATE: %s: errno %d, model a stale file", where().c_str(), cerr);
        KF_REQUIRE(after == rec, "PIDF_CREATE: %s: file holds %s", where().c_str(),
                   kf::show(after).c_str());
        KF_REQUIRE(pidflock(path.c_str(), PIDF_DETACH) == 0, "PIDF_DETACH: errno %d", errno);
    } else {
        KF_REQUIRE(rc == -1 && cerr == EBUSY, "PIDF_CREATE: %s: rc %d errno %d, model owner %d",
                   where().c_str(), rc, cerr, want.pid);
        KF_REQUIRE(after == content, "PIDF_CREATE: %s: a refused creation changed the file to %s",
                   where().c_str(), kf::show(after).c_str());
    }
    KF_REQUIRE(kf::lowest_free_fd() == free_fd, "pidflock: %s: a descriptor was left open",
               where().c_str());
    return 0;
}
