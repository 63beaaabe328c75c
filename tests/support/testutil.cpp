// The shared test pieces that are more than a line or two.
#include "testutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>

#include <algorithm>

namespace kt {

// Starts body through start() and waits with one of the two reap() forms. The result is a raw wait
// status to pass to code(). A limit of 0 or less picks the form that waits without end, since the
// timed one would kill the child at once.
int forked(const std::function<int()> &body, double limit)
{
    pid_t pid = start(body);
    if (pid < 0)
        return -1;
    return limit > 0 ? reap(pid, limit) : reap(pid);
}

// Folds a wait status into one number: exit 3 gives 3, death by SIGKILL (9) gives -1009. The -1
// that forked() returns for a failed fork or a passed limit is neither an exit nor a signal, so it
// gives -2000.
int code(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return -1000 - WTERMSIG(status);
    return -2000;
}

ScratchDir::ScratchDir()
{
    std::string tmpl = std::string(KAVREL_TEST_TMP) + "/t.XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs a writable buffer that ends in NUL.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp: " << strerror(errno);
        // path_ stays empty here, which tells the destructor that there is nothing to remove.
        return;
    }
    path_ = buf.data();
}

// A nonzero result ends the nftw walk, so the first entry that cannot be removed stops the
// cleaning there.
static int remove_one(const char *p, const struct stat *, int, struct FTW *)
{
    return remove(p);
}

ScratchDir::~ScratchDir()
{
    if (!path_.empty()) {
        // A test may have left read-only folders behind; make them writable.
        std::string cmd = "chmod -R u+rwx '" + path_ + "' 2>/dev/null";
        if (system(cmd.c_str()) != 0) {
        }
        // FTW_DEPTH visits a folder after its contents, as remove() needs it empty. FTW_PHYS keeps
        // the walk from following symbolic links, so what they point to outside the folder stays.
        nftw(path_.c_str(), remove_one, 16, FTW_DEPTH | FTW_PHYS);
    }
}

// Lists the descriptors from /proc/self/fd. An empty set also comes back when that folder cannot
// be opened.
std::set<int> open_fds()
{
    std::set<int> fds;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr)
        return fds;
    int self = dirfd(d);
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        int fd = atoi(e->d_name);
        // The listing shows the descriptor that opendir itself uses. It is closed before the
        // return, so counting it would report one that no longer exists.
        if (fd != self)
            fds.insert(fd);
    }
    closedir(d);
    return fds;
}

sigset_t current_mask()
{
    sigset_t m;
    // With a null new set, sigprocmask changes nothing and just reports the mask.
    sigprocmask(SIG_SETMASK, nullptr, &m);
    return m;
}

// sigset_t has no comparison of its own, so membership is compared signal by signal, from 1 to 64.
bool same_mask(const sigset_t &a, const sigset_t &b)
{
    for (int s = 1; s <= 64; s++)
        if (sigismember(&a, s) != sigismember(&b, s))
            return false;
    return true;
}

void Clean::SetUp()
{
    fds_ = open_fds();
    mask_ = current_mask();
    // Cleared last, because the calls above may set errno themselves.
    errno = 0;
}

void Clean::TearDown()
{
    // The sets hold numbers, so a descriptor closed and opened again under the same number counts
    // as unchanged.
    EXPECT_EQ(open_fds(), fds_) << "the test left descriptors open or closed";
    EXPECT_TRUE(same_mask(current_mask(), mask_)) << "the signal mask changed";
}

// A file that cannot be opened gives the same empty string as an empty file; callers that care
// must check with exists().
std::string read_file(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return std::string();
    std::string s = read_all(fd);
    close(fd);
    return s;
}

// mode applies when the file is created, less the umask; an existing file is emptied and keeps its
// mode. A failed ASSERT returns from this function only, so the calling test runs on.
void write_file(const std::string &path, const std::string &content, mode_t mode)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0) << path << ": " << strerror(errno);
    ASSERT_EQ(write(fd, content.data(), content.size()), (ssize_t)content.size());
    close(fd);
}

bool exists(const std::string &path)
{
    struct stat st;
    // lstat looks at the name itself, so a symbolic link whose target is gone still counts.
    return lstat(path.c_str(), &st) == 0;
}

// Reads to end of file and leaves fd open for the caller. A read error other than EINTR also ends
// the loop, and what came before it is returned.
std::string read_all(int fd)
{
    std::string s;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        s.append(buf, (size_t)n);
    }
    return s;
}

// Runs a program found through PATH and collects its output and wait status. An env entry "A=b=c"
// sets A to "b=c", split at the first sign, while a bare "A" removes A from the child's
// environment.
Run run(const std::vector<std::string> &argv, const std::vector<std::string> &env)
{
    Run r;
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) < 0 || pipe2(err, O_CLOEXEC) < 0)
        return r;
    // Text still buffered at the fork would be copied into the child and might be written twice.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // The copies made by dup2 lose close-on-exec, so 1 and 2 survive the exec while the four
        // original pipe ends do not.
        dup2(out[1], 1);
        dup2(err[1], 2);
        for (const std::string &e : env) {
            size_t eq = e.find('=');
            if (eq == std::string::npos)
                unsetenv(e.c_str());
            else
                setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
        }
        std::vector<char *> av;
        for (const std::string &a : argv)
            av.push_back(const_cast<char *>(a.c_str()));
        av.push_back(nullptr);
        execvp(av[0], av.data());
        // Reached only when execvp fails; 127 is the shell's status for a command not found.
        _exit(127);
    }
    // While the parent held these write ends open, its reads would never meet end of file.
    close(out[1]);
    close(err[1]);
    // Drain both pipes without letting either fill up.
    std::string *dst[2] = {&r.out, &r.err};
    int fds[2] = {out[0], err[0]};
    // Without O_NONBLOCK a read on a quiet pipe would block while the child is stuck writing to
    // the other, full one.
    for (int i = 0; i < 2; i++)
        fcntl(fds[i], F_SETFL, O_NONBLOCK);
    int open_count = 2;
    while (open_count > 0) {
        bool moved = false;
        for (int i = 0; i < 2; i++) {
            if (fds[i] < 0)
                continue;
            char buf[4096];
            ssize_t n = read(fds[i], buf, sizeof buf);
            if (n > 0) {
                dst[i]->append(buf, (size_t)n);
                moved = true;
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                close(fds[i]);
                fds[i] = -1;
                open_count--;
                moved = true;
            }
        }
        // Sleeps only after a round in which neither pipe gave data or closed, so a steady stream
        // is read without delay.
        if (!moved)
            usleep(2000);
    }
    while (waitpid(pid, &r.status, 0) < 0 && errno == EINTR) {
    }
    return r;
}

bool ends_with(const std::string &s, const std::string &tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Writes one record with a closing NUL, the mark by which capture() splits its notes. s must hold
// no NUL itself, or it would come out as several notes.
void report(int fd, const std::string &s)
{
    std::string rec = s + '\0';
    ssize_t unused = write(fd, rec.data(), rec.size());
    (void)unused;
}

// Forks body with stdout and stderr on pipes and hands it a third descriptor for report(). The
// parent gathers all three until they close, then reaps the child. There is no time limit, and a
// grandchild that keeps a write end open keeps the parent waiting.
Outcome capture(const std::function<int(int)> &body, unsigned flags)
{
    Outcome o;
    int p[3][2];
    for (int i = 0; i < 3; i++) {
        // O_DIRECT puts a pipe in packet mode, where one read returns at most one packet, so
        // separate writes can be told apart. The report pipe needs none of this, as its records
        // end in NUL.
        int extra = i < 2 && (flags & kPacketPipes) ? O_DIRECT : 0;
        if (pipe2(p[i], O_CLOEXEC | extra) != 0) {
            ADD_FAILURE() << "pipe2: " << strerror(errno);
            return o;
        }
    }
    fflush(nullptr);
    o.pid = fork();
    if (o.pid == 0) {
        dup2(p[0][1], 1);
        dup2(p[1][1], 2);
        for (auto &fds : p)
            close(fds[0]);
        close(p[0][1]);
        close(p[1][1]);
        // Full buffering holds stdout text back until a flush or a full buffer. With kNoFlush the
        // _exit below then drops what body left unflushed.
        setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);
        int rc = body(p[2][1]);
        if (!(flags & kNoFlush))
            fflush(stdout);
        _exit(rc);
    }
    for (auto &fds : p)
        close(fds[1]);
    std::string rep;
    std::string *text[3] = {&o.out, &o.err, &rep};
    Packets *packets[3] = {&o.out_packets, &o.err_packets, nullptr};
    struct pollfd pf[3];
    for (int i = 0; i < 3; i++)
        pf[i] = {p[i][0], POLLIN, 0};
    for (int open_count = 3; open_count > 0;) {
        if (poll(pf, 3, -1) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 3; i++) {
            // Any event leads to a read, a hang-up too, as the read is what tells end of file from
            // remaining data.
            if (pf[i].fd < 0 || pf[i].revents == 0)
                continue;
            // Larger than any packet: a packet read short loses its tail.
            char buf[16384];
            ssize_t n = read(pf[i].fd, buf, sizeof buf);
            if (n > 0) {
                text[i]->append(buf, static_cast<size_t>(n));
                if (packets[i] != nullptr && (flags & kPacketPipes))
                    packets[i]->emplace_back(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(pf[i].fd);
                // poll skips entries with a negative descriptor, so a finished pipe drops out
                // while the others go on.
                pf[i].fd = -1;
                open_count--;
            }
        }
    }
    while (waitpid(o.pid, &o.status, 0) < 0 && errno == EINTR) {
    }
    // Cuts the report text at its NULs: "a\0bc\0" gives "a" from 0, then "bc" from 2, and ends at
    // 5. Whatever body writes to the descriptor must end in a NUL, as report() ensures.
    for (size_t at = 0; at < rep.size();) {
        size_t zero = rep.find('\0', at);
        o.notes.push_back(rep.substr(at, zero - at));
        at = zero + 1;
    }
    return o;
}

bool Pty::open()
{
    // O_NOCTTY, here and for the slave, keeps the terminal from becoming the controlling one by
    // being opened; open_as_ctty() does that explicitly.
    master = posix_openpt(O_RDWR | O_NOCTTY);
    // The slave side can be opened only after unlockpt.
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        return false;
    slave = ::open(ptsname(master), O_RDWR | O_NOCTTY);
    return slave >= 0;
}

bool Pty::open_as_ctty()
{
    // TIOCSCTTY needs the caller to be a session leader without a controlling terminal, so call
    // setsid() first, in a child.
    return open() && ioctl(slave, TIOCSCTTY, 0) == 0;
}

// Puts a tmpfs over /dev and binds a datagram socket at /dev/log, so that the calling process's
// log messages arrive at the returned descriptor, which the caller owns. On failure it returns -1
// and sets why. The new namespace stays with the process, so call it in a forked child.
int private_devlog(const std::string &scratch, std::string &why)
{
    auto failed = [&](const std::string &what) {
        why = what + ": " + strerror(errno);
        return -1;
    };
    if (geteuid() != 0) {
        why = "a private /dev/log needs root";
        return -1;
    }
    if (unshare(CLONE_NEWNS) != 0)
        return failed("unshare(CLONE_NEWNS)");
    // Where / is a shared mount, the mounts below would otherwise spread back to the namespace the
    // process came from.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return failed("making / private");
    std::string old = scratch + "/olddev";
    mkdir(old.c_str(), 0700);
    // Keeps the real devices reachable under scratch once the tmpfs hides /dev; the loop below
    // binds from there.
    if (mount("/dev", old.c_str(), nullptr, MS_BIND, nullptr) != 0)
        return failed("bind mount of /dev");
    if (mount("kavrel-test", "/dev", "tmpfs", 0, "mode=755") != 0)
        return failed("tmpfs on /dev");
    for (const char *name : {"null", "tty"}) {
        std::string to = std::string("/dev/") + name;
        // A bind mount of a device needs an existing file as its target, so an empty one is made
        // first.
        close(open(to.c_str(), O_WRONLY | O_CREAT, 0666));
        if (mount((old + "/" + name).c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0)
            return failed("bind mount of " + to);
    }
    int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, "/dev/log");
    if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
        return failed("binding /dev/log");
    return s;
}

void forward_log(int log, int rep)
{
    char buf[8192];
    ssize_t n;
    // MSG_DONTWAIT takes what is already queued and stops when nothing is left. Each datagram
    // becomes one record, cut at 8192 bytes.
    while ((n = recv(log, buf, sizeof buf, MSG_DONTWAIT)) > 0)
        report(rep, "log:" + std::string(buf, static_cast<size_t>(n)));
}

// Returns the text that body makes in a child, with a note added when the child fails: death by
// SIGABRT (6) adds " [child status -1006]". The pipe is read after the child has been reaped, so
// the text must fit in the pipe's buffer.
std::string child_text(const std::function<std::string()> &body)
{
    int fds[2];
    if (pipe(fds) != 0)
        return "pipe failed";
    int status = forked([&] {
        close(fds[0]);
        dup2(fds[1], kReportFd);
        close(fds[1]);
        // dup2 leaves the new descriptor open across exec; the flag keeps programs that body runs
        // from holding the pipe open.
        fcntl(kReportFd, F_SETFD, FD_CLOEXEC);
        std::string s = body();
        return write(kReportFd, s.data(), s.size()) == (ssize_t)s.size() ? 0 : 99;
    });
    // Must come before read_all, which would otherwise wait for an end of file that the parent
    // itself prevents.
    close(fds[1]);
    std::string s = read_all(fds[0]);
    close(fds[0]);
    if (code(status) != 0)
        s += " [child status " + std::to_string(code(status)) + "]";
    return s;
}

pid_t start(const std::function<int()> &body)
{
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // A GoogleTest expectation that fails in the child (in a helper the
        // body calls) fails the child too, rather than going unseen.
        bool failed_before = ::testing::Test::HasFailure();
        int rc = body();
        _exit(rc == 0 && !failed_before && ::testing::Test::HasFailure() ? 1 : rc);
    }
    return pid;
}

int reap(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// Looks for the child's end about every millisecond. Past the limit it kills the child, still
// reaps it so that no zombie remains, and returns -1 in place of a status.
int reap(pid_t pid, double limit)
{
    for (double end = now() + limit; now() < end; usleep(1000)) {
        int status;
        if (waitpid(pid, &status, WNOHANG) == pid)
            return status;
    }
    kill(pid, SIGKILL);
    reap(pid);
    return -1;
}

// Runs n children that start body together, and returns their wait statuses in the order of i. The
// pipe serves as a starting gate: nobody writes to it, and its closing lets them all go.
std::vector<int> all_at_once(int n, const std::function<int(int)> &body)
{
    std::vector<int> statuses;
    int go[2];
    if (pipe(go) != 0) {
        ADD_FAILURE() << "pipe: " << strerror(errno);
        return statuses;
    }
    std::vector<pid_t> pids;
    fflush(nullptr);
    for (int i = 0; i < n; i++) {
        pid_t pid = fork();
        if (pid == 0) {
            // A child that kept its copy of the write end would hold the gate shut for itself and
            // the rest.
            close(go[1]);
            // End of file once the parent closes its end: then all are here.
            char c;
            if (read(go[0], &c, 1) != 0)
                _exit(1);
            _exit(body(i));
        }
        pids.push_back(pid);
    }
    close(go[0]);
    close(go[1]);
    for (pid_t pid : pids)
        statuses.push_back(reap(pid));
    return statuses;
}

// The child is reaped before the return, so its number names no process until the kernel gives it
// out again.
pid_t dead_pid()
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    reap(pid);
    return pid;
}

std::string pid_record(long pid)
{
    char buf[32];
    // Pads to ten places, so 42 gives eight spaces, "42" and a newline: 11 bytes.
    snprintf(buf, sizeof buf, "%10lu\n", (unsigned long)pid);
    return buf;
}

std::vector<std::string> names_in(const std::string &dir)
{
    std::vector<std::string> v;
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                v.push_back(e->d_name);
        closedir(d);
    }
    // readdir gives names in no fixed order; sorting lets tests compare whole lists.
    std::sort(v.begin(), v.end());
    return v;
}

Pipe::Pipe()
{
    int fd[2];
    if (pipe2(fd, O_CLOEXEC) == 0) {
        r = fd[0];
        w = fd[1];
    }
}

Pipe::~Pipe()
{
    close_r();
    close_w();
}

void Pipe::close_r()
{
    if (r >= 0)
        close(r);
    // Marks the end as closed, so a second call or the destructor cannot close a number since
    // given to another file.
    r = -1;
}

void Pipe::close_w()
{
    if (w >= 0)
        close(w);
    w = -1;
}

// Repeats short writes until n bytes are out. After false, part of the data may already be in the
// pipe.
bool Pipe::put(const void *p, size_t n)
{
    size_t done = 0;
    while (done < n) {
        ssize_t k = write(w, (const char *)p + done, n - done);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            return false;
        done += (size_t)k;
    }
    return true;
}

// End of file before n bytes counts as failure, though the bytes that did arrive are already in p.
bool Pipe::get(void *p, size_t n)
{
    size_t got = 0;
    while (got < n) {
        ssize_t k = read(r, (char *)p + got, n - got);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            return false;
        got += (size_t)k;
    }
    return true;
}

// End of file needs every write end closed, this object's own included, so call close_w() first.
void Pipe::wait_eof()
{
    char c;
    while (read(r, &c, 1) > 0 || errno == EINTR) {
    }
}

// Held at the entry of flock: the child stops itself, and the tracer lets
// it run from one system call to the next until that one.
pid_t start_traced(const std::function<int()> &body)
{
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
            _exit(kSkip);
        // Stops the child before body runs, so that the parent can set the trace options first.
        raise(SIGSTOP);
        _exit(body());
    }
    int st;
    // TRACESYSGOOD marks system call stops so that hold_at() can tell them from signals; EXITKILL
    // kills the child if the tracer dies. Later ptrace calls must come from this same thread,
    // which is now the tracer.
    if (waitpid(pid, &st, 0) != pid || !WIFSTOPPED(st) ||
        ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL) != 0) {
        kill(pid, SIGKILL);
        reap(pid);
        return -1;
    }
    return pid;
}

// Lets the child run from stop to stop until at accepts a system call at its entry, and returns
// with that call not yet carried out. False when the child ends first or ptrace fails.
bool hold_at(pid_t pid, const SyscallTest &at)
{
    int sig = 0;
    for (;;) {
        int st;
        if (ptrace(PTRACE_SYSCALL, pid, nullptr, sig) != 0 || waitpid(pid, &st, 0) != pid ||
            !WIFSTOPPED(st))
            return false;
        sig = 0;
        // A system call stop shows SIGTRAP with bit 0x80, 5 + 128 = 133. Any other signal is
        // handed to the child at the next resume, except SIGSTOP, which is dropped so that it does
        // not stop the child again.
        if (WSTOPSIG(st) != (SIGTRAP | 0x80)) {
            sig = WSTOPSIG(st) == SIGSTOP ? 0 : WSTOPSIG(st);
            continue;
        }
        struct __ptrace_syscall_info info;
        if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) <= 0)
            return false;
        // A system call stops the child at entry and again at exit, where it is too late to hold
        // it.
        if (info.op == PTRACE_SYSCALL_INFO_ENTRY &&
            at(static_cast<long>(info.entry.nr), info.entry.args))
            return true;
    }
}

// On success the child is left stopped before its first flock, and the caller must resume and reap
// it. On failure it is killed and reaped here.
pid_t start_held_at_flock(const std::function<int()> &body)
{
    pid_t pid = start_traced(body);
    if (pid == -1)
        return -1;
    if (!hold_at(pid, [](long nr, const unsigned long long *) { return nr == SYS_flock; })) {
        kill(pid, SIGKILL);
        reap(pid);
        return -1;
    }
    return pid;
}

namespace {

// Gives -1 for a file that is missing, unreadable or empty.
int read_setting(const std::string &path)
{
    std::string s = read_file(path);
    return s.empty() ? -1 : atoi(s.c_str());
}

// Opens without O_CREAT, so a setting this kernel lacks gives false.
bool write_setting(const std::string &path, int v)
{
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::string s = std::to_string(v) + "\n";
    bool done = write(fd, s.data(), s.size()) == static_cast<ssize_t>(s.size());
    close(fd);
    return done;
}

} // namespace

// Raising is done under the lock held exclusively, then each holder keeps
// a shared lock until it lets go. The machine's value is kept in a file
// beside the lock, written by the first holder that changed the setting;
// whoever lets go and finds no other holder (an exclusive lock taken
// without waiting) puts it back and removes the file.
RaisedSetting::RaisedSetting(const char *name, int least)
    : path_(std::string("/proc/sys/fs/") + name),
      saved_(std::string(KAVREL_TEST_TMP) + "/setting-" + name + ".saved")
{
    std::string lock_path = std::string(KAVREL_TEST_TMP) + "/setting-" + name + ".lock";
    lock_ = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_ < 0 || flock(lock_, LOCK_EX) != 0)
        return;
    int v = read_setting(path_);
    // The setting is only ever raised: with least 128, a value of 100 is saved and replaced, while
    // 256 stays.
    if (v >= 0 && v < least) {
        // A saved file already there holds the machine's own value, and the present one may be a
        // raised value, so it is not overwritten. Saving comes before the change, so a process
        // killed in between leaves the value on record.
        if (!exists(saved_))
            write_file(saved_, std::to_string(v));
        write_setting(path_, least);
    }
    // Reads the setting back, so ok_ tells what is in force even when the write was refused.
    ok_ = read_setting(path_) >= least;
    flock(lock_, LOCK_SH);
}

RaisedSetting::~RaisedSetting()
{
    if (lock_ < 0)
        return;
    if (flock(lock_, LOCK_EX | LOCK_NB) == 0 && exists(saved_)) {
        int v = read_setting(saved_);
        // The saved file goes only once its value is back in place; after a failed write it stays
        // for a later holder to restore.
        if (v >= 0 && write_setting(path_, v))
            unlink(saved_.c_str());
    }
    // Closing also releases the lock, so it comes after the restoring.
    close(lock_);
}

int RaisedSetting::value() const
{
    return read_setting(path_);
}

// The monotonic clock does not jump when the system time is set; use differences only, since its
// zero point means nothing.
double now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

} // namespace kt
