// Every exported family, on its success and failure paths: a call leaves
// the set of open descriptors as it found it, apart from the ones it hands
// out (and the ones it is asked to close). Each row runs in a child of its
// own and compares /proc/self/fd before and after.
#include <limits.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <vector>

#include "failmalloc.h"
#include "faults.h"
#include "folder_fds.h"

namespace {

// Rows that expect EBADF rest on this number and, in pshift, on the one after it (901), so both
// must stay unused; an open descriptor there would be acted on instead of refused.
constexpr int kClosed = 900; // a descriptor number that is never open

// What a row's calls were meant to do to the descriptor set, and any result
// that was not the one the row expects.
struct Change {
    // Added to the first look's set after the numbers in `in` are taken off, so a number that was
    // closed and then handed out again counts as open.
    std::set<int> out; // handed out
    // A number that was not open at the first look may be listed too; erasing it from the set
    // changes nothing.
    std::set<int> in;  // closed on purpose
    // Empty means every expectation held. Failures are appended, so a row runs on after the first
    // one and reports them all.
    std::string bad;
};

// Needs a Change named ch in scope. It records and carries on, so a row that goes on to use a
// pointer must test it again itself. The errno shown is whatever stands at that moment, since
// nothing clears it first.
#define WANT(c)                                                                \
    do {                                                                       \
        if (!(c))                                                              \
            ch.bad += std::string(#c) + " [" + strerror(errno) + "]; ";        \
    } while (0)

// Both the result -1 and the exact errno are required. Clearing errno first keeps an earlier error
// from passing for this one, and it is copied at once because building the message could change
// it.
#define WANT_FAILS(expr, err)                                                  \
    do {                                                                       \
        errno = 0;                                                             \
        long rc_ = (long)(expr);                                               \
        int e_ = errno;                                                        \
        if (rc_ != -1 || e_ != (err))                                          \
            ch.bad += std::string(#expr) + " gave " + std::to_string(rc_) + " [" + \
                      strerror(e_) + "]; ";                                    \
    } while (0)

// What every row finds: a scratch folder, a pipe, /dev/null, and standard
// output and error on a pipe that nobody reads (so messages go nowhere
// visible; it holds far more than the rows write).
struct Env {
    // A fresh folder for this row alone, so fixed file names such as "table" never meet those of
    // another row or of the other pass.
    std::string dir;
    // r and w are the two ends of one pipe, so what a row writes to w it can read back from r. All
    // three are open before the first look, and a row has to leave them open unless it lists them
    // in `in`.
    int r = -1, w = -1, null = -1;
    std::string path(const char *name) const { return dir + "/" + name; }
};

// Both functions run inside the row's child, so changes to the session, the limits or the
// environment end with it. Whatever prepare opens belongs to the first look and is not counted as
// a leak.
struct Row {
    const char *name;
    std::function<void(Env &, Change &)> call;
    // Runs before the first look at the descriptors.
    std::function<void(Env &)> prepare = nullptr;
};

// fd moved above 2, so that it never fills a standard descriptor that a
// row has closed.
int above_std(int fd)
{
    // A negative number passes through unchanged, so the result of an open can be handed in
    // directly and checked once afterwards.
    if (fd < 0 || fd > 2)
        return fd;
    // F_DUPFD takes the lowest free number that is at least 3. With 0 closed, an open returns 0;
    // the copy lands on 3 or above and the close below frees 0 again.
    int high = fcntl(fd, F_DUPFD, 3);
    close(fd);
    return high;
}

// A pseudo-terminal as the controlling terminal of the calling process,
// which becomes the leader of a new session for it.
bool own_terminal()
{
    // setsid fails for a process that already leads a group. On success the new session has no
    // controlling terminal, which is what lets the ioctl at the end attach one.
    if (setsid() < 0)
        return false;
    // O_NOCTTY keeps the open itself from attaching the terminal. The master is left open on
    // purpose: closing it would hang up the slave.
    int master = above_std(posix_openpt(O_RDWR | O_NOCTTY));
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        return false;
    // The slave can be opened only after grantpt and unlockpt have succeeded on the master.
    int slave = above_std(open(ptsname(master), O_RDWR | O_NOCTTY));
    return slave >= 0 && ioctl(slave, TIOCSCTTY, 0) == 0;
}

// The row goes on in a child, which the calling process waits for and
// whose status it ends with.
void continue_in_child()
{
    // The child returns to the caller and runs the rest of the row, writing its report through the
    // inherited pipe. The parent never returns from here; it passes the child's exit code on, so
    // the test sees the row's own status. If fork fails, the row goes on in the calling process.
    pid_t pid = fork();
    if (pid > 0)
        _exit(kt::code(kt::reap(pid)));
}

int child_fn(void *) { return 0; }

// A process holding the lock on path until this process ends.
void hold_lock(const std::string &path)
{
    // Makes the caller wait until the lock is really held; without it the row could try the file
    // before the helper had locked it.
    kt::Pipe ready;
    pid_t pid = fork();
    if (pid == 0) {
        ready.close_r();
        // Opened after the fork, so the lock belongs to an open file of the helper alone. The file
        // must exist already, as there is no O_CREAT.
        int fd = open(path.c_str(), O_RDONLY);
        flock(fd, LOCK_EX);
        ready.put("l", 1);
        // Until the parent is gone.
        while (getppid() != 1 && kill(getppid(), 0) == 0)
            usleep(2000);
        // The helper has inherited the write end of the row's report, so the test reads end of
        // file only once the helper is gone too. That is why it polls every 2 ms and does not
        // simply sleep on.
        _exit(0);
    }
    // With this end closed, a helper that dies before writing gives end of file below instead of
    // an endless wait.
    ready.close_w();
    char c;
    ready.get(&c, 1);
}

// The table is built afresh for each pass. The functions capture nothing, so they see only the Env
// and Change they are given.
std::vector<Row> rows()
{
    std::vector<Row> t;

    // Messages
    t.push_back({"emsg, wmsg, note, info, dbug", [](Env &, Change &ch) {
                     WANT(_msgctl(MSG_DBUG | MSG_INFO | MSG_NOTE | MSG_WMSG | MSG_EMSG) != -1);
                     emsg("e %d", 1);
                     wmsg("w");
                     note("n");
                     info("i");
                     dbug("d");
                     WANT(xstdmsgctl(MSG_FORMAT | MSG_TSTAMP | MSG_PID) != -1);
                     emsg("stamped");
                     // Pushes out what stdio still holds while the row is running, so that writing
                     // it also falls before the second look.
                     fflush(nullptr);
                 }});
    t.push_back({"_emsg, _wmsg, _note, _info, _dbug", [](Env &, Change &ch) {
                     WANT(_msgctl(MSG_DBUG | MSG_INFO | MSG_NOTE | MSG_WMSG | MSG_EMSG |
                                  MSG_FORMAT | MSG_TSTAMP | MSG_PID) != -1);
                     _emsg("e %s", "x");
                     _wmsg("w");
                     _note("n");
                     _info("i");
                     _dbug("d");
                 }});
    t.push_back({"_msgctl, xstdmsgctl refused; tstamp", [](Env &, Change &ch) {
                     WANT_FAILS(_msgctl(0), EINVAL);
                     WANT_FAILS(xstdmsgctl(MSG_STDIO | MSG_SYSLOG), EINVAL);
                     char buf[64];
                     WANT(tstamp(buf) == buf);
                 }});
    t.push_back({"isnulldev: null, pipe, closed", [](Env &e, Change &ch) {
                     // Three answers are told apart: 1 for the null device, 0 for any other open
                     // descriptor and -1 for one that is not open.
                     WANT(isnulldev(e.null) == 1);
                     WANT(isnulldev(e.r) == 0);
                     WANT_FAILS(isnulldev(kClosed), EBADF);
                 }});
    t.push_back({"isdaemon and setcpgrp without a terminal",
                 [](Env &, Change &ch) {
                     // Either answer will do here, but an error will not.
                     WANT(isdaemon() == 0 || isdaemon() == 1);
                     WANT_FAILS(setcpgrp(), ENOTTY);
                 },
                 [](Env &e) {
                     // Leaves the old session and with it any controlling terminal, which is what
                     // makes setcpgrp fail with ENOTTY.
                     setsid();
                     // Keeps descriptor 0 from being a terminal. In the pass with 0 closed this
                     // opens it again, but before the first look, so it is not counted against the
                     // row.
                     dup2(e.null, 0);
                 }});
    t.push_back({"isdaemon and setcpgrp in the terminal's session leader",
                 [](Env &, Change &ch) {
                     WANT(isdaemon() == 0);
                     // The leader cannot move into any group.
                     WANT_FAILS(setcpgrp(), EPERM);
                 },
                 [](Env &) { own_terminal(); }});
    t.push_back({"isdaemon and setcpgrp in a background group",
                 [](Env &, Change &ch) {
                     // The order matters: the process starts in the background (1), setcpgrp
                     // brings its group to the foreground, and the same question then gives 0.
                     WANT(isdaemon() == 1);
                     WANT(setcpgrp() == 0);
                     WANT(isdaemon() == 0);
                 },
                 [](Env &) {
                     // Only a session leader can attach a terminal, and a leader cannot change its
                     // group. So the leader takes the terminal first, and then a child of it moves
                     // to a group of its own, which is not the foreground one.
                     own_terminal();
                     continue_in_child();
                     setpgid(0, 0);
                 }});

    // Signals, privileges, pauses, the cleanup stack
    t.push_back({"sigx family, suid, sleepx", [](Env &, Change &ch) {
                     sigset_t old, old2;
                     // The first mask is kept in old and the second call saves into old2, so
                     // unblocking with old undoes both. A mask left changed is reported by the
                     // test's own comparison after the row.
                     WANT(sigxblock(&old) == 0);
                     WANT(sigxclblock(&old2, SIGX_TERM | SIGX_IO) == 0);
                     WANT(sigxpending() == 0);
                     WANT(sigxclpending(SIGX_ALL) == 0);
                     WANT(sigxunblock(&old) == 0);
                     WANT(sigxkill(SIG_DFL) == 0);
                     WANT(sigxrset() == 0);
                     WANT(suid(0) == 0 && suid(1) == 0 && suid(2) == 0);
                     WANT_FAILS(suid(3), EINVAL);
                     sleepx(1);
                 }});
    t.push_back({"_addcleanup, _docleanup2, _docleanup", [](Env &, Change &ch) {
                     WANT(_addcleanup([](intptr_t) {}, 0) >= 0);
                     WANT_FAILS(_addcleanup(nullptr, 0), EINVAL);
                     WANT(_docleanup2(0) == 0 && _docleanup() == 0);
                 }});

    // Spawning
    t.push_back({"pspawn with three pipes", [](Env &, Change &ch) {
                     pproc rec;
                     static const char *const argv[] = {"cat", nullptr};
                     WANT(pspawn(&rec, PS_IN_PIPE | PS_OUT_PIPE | PS_ERR_PIPE | PS_ARGV, "cat",
                                 argv) == 0);
                     // The streams stay open, so their three descriptors are the change expected.
                     // If any is missing, out stays empty and whatever was left open shows up as a
                     // difference.
                     if (rec.in && rec.out && rec.err)
                         ch.out = {fileno(rec.in), fileno(rec.out), fileno(rec.err)};
                 }});
    t.push_back({"pspawn of a function with given descriptors", [](Env &e, Change &ch) {
                     pproc rec;
                     // The row's own descriptors are lent, and neither out nor in names them, so
                     // the call must leave all three open in this process.
                     stdfds fds = {e.r, e.w, e.null};
                     WANT(pspawn(&rec, PS_FUNC | PS_IN_FD | PS_OUT_FD | PS_ERR_FD | PS_SETSID,
                                 &fds, child_fn, nullptr) == 0);
                     WANT(kt::code(kt::reap(rec.pid)) == 0);
                 }});
    t.push_back({"pspawn of a missing program", [](Env &, Change &ch) {
                     pproc rec;
                     // The call itself succeeds; that the program is missing shows only in the
                     // child's exit status, 69.
                     WANT(pspawn(&rec, PS_CMDLINE, "no-such-program-here", "x y") == 0);
                     WANT(kt::code(kt::reap(rec.pid)) == 69);
                 }});
    t.push_back({"pspawn refused: contradictory flags, null stdfds", [](Env &, Change &ch) {
                     pproc rec;
                     WANT_FAILS(pspawn(&rec, PS_IN_FD | PS_IN_PIPE, "cat", "cat", nullptr), EINVAL);
                     WANT_FAILS(pspawn(&rec, PS_OUT_FD | PS_ARGV, nullptr, "cat", nullptr), EINVAL);
                 }});
    t.push_back({"pspawn with the descriptor table full after one pipe", [](Env &, Change &ch) {
                     // Room for the first pipe and one descriptor more.
                     std::set<int> open = kt::open_fds();
                     // Finds the limit that leaves exactly three free numbers, gaps included. With
                     // 0 to 4 open, 5, 6 and 7 are counted and limit ends at 8. The first pipe
                     // takes 5 and 6, and the second needs two but finds only 7, hence EMFILE.
                     int free_fds = 0, limit = 0;
                     for (limit = 0; free_fds < 3; limit++)
                         free_fds += open.count(limit) == 0;
                     struct rlimit old, lim;
                     getrlimit(RLIMIT_NOFILE, &old);
                     lim = old;
                     // Only the soft limit is lowered, so it can be raised again without
                     // privilege. Descriptors already open are not affected.
                     lim.rlim_cur = (rlim_t)limit;
                     setrlimit(RLIMIT_NOFILE, &lim);
                     pproc rec;
                     static const char *const argv[] = {"cat", nullptr};
                     WANT_FAILS(pspawn(&rec, PS_IN_PIPE | PS_OUT_PIPE | PS_ARGV, "cat", argv),
                                EMFILE);
                     // Put back before the second look, which needs a free descriptor itself to
                     // read /proc/self/fd.
                     setrlimit(RLIMIT_NOFILE, &old);
                 }});
    // The row exists only where allocations can be made to fail, so the number of rows in the
    // final figure depends on the build.
    if (kt::failmalloc::available)
        t.push_back({"pspawn whose streams cannot be made", [](Env &, Change &ch) {
                         pproc rec;
                         static const char *const argv[] = {"cat", nullptr};
                         kt::failmalloc::arm(2);
                         errno = 0;
                         // Called outside WANT_FAILS, because that macro builds strings on failure
                         // and would do so while allocations are still set to fail. Result and
                         // errno are kept, and judged only after off().
                         int rc = pspawn(&rec, PS_IN_PIPE | PS_OUT_PIPE | PS_ERR_PIPE | PS_ARGV,
                                         "cat", argv);
                         int err = errno;
                         kt::failmalloc::off();
                         WANT(rc == -1 && err == ENOMEM);
                     }});

    // Descriptor shifting and program search
    t.push_back({"pshift: save, close, refused", [](Env &e, Change &ch) {
                     // In the pass with 0 closed this copy takes number 0, so the shifts below
                     // then work on a standard descriptor.
                     int target = dup(e.null);
                     int source = dup(e.r);
                     ch.out.insert(target);
                     // Source is not listed in out: PSH_CLOSE has to close it, and if it stayed
                     // open the comparison would show it. The copy of the old target is the one
                     // new descriptor.
                     int saved = pshift(target, source, PSH_SAVE | PSH_CLOSE);
                     WANT(saved >= 0);
                     ch.out.insert(saved);
                     WANT(pshift(target, e.w, 0) == target);
                     // A refused shift must leave target as it was and no saved copy behind;
                     // either slip would change the final set.
                     WANT_FAILS(pshift(target, kClosed, PSH_SAVE), EBADF);
                     WANT_FAILS(pshift(kClosed + 1, kClosed, 0), EBADF);
                 }});
    t.push_back({"pstack: save and put back, refused", [](Env &e, Change &ch) {
                     stdfds save;
                     // Above 2 even with 0 closed, so the three are moved.
                     int in = fcntl(e.null, F_DUPFD, 3), out = fcntl(e.w, F_DUPFD, 3),
                         err = fcntl(e.w, F_DUPFD, 3);
                     // F_GETFD fails on a closed descriptor, which is how the row learns which of
                     // the two passes it is in.
                     if (fcntl(0, F_GETFD) == -1) {
                         // Nothing to save on 0: refused, the other two put
                         // back, the three given closed. Without a save
                         // record the copy of /dev/null becomes 0.
                         WANT_FAILS(pstack(&save, in, out, err), EBADF);
                         WANT(pstack(nullptr, fcntl(e.null, F_DUPFD, 3), -1, -1) == 0);
                         ch.out = {0};
                         return;
                     }
                     // The three given descriptors are used up by the call, so only the saved
                     // copies remain to be listed.
                     WANT(pstack(&save, in, out, err) == 0);
                     ch.out = {save.in, save.out, save.err};
                     stdfds again;
                     // Putting the saved three back saves the ones they replace into again and
                     // closes the saved numbers. Only again's three are left over, so out is set
                     // anew and not added to.
                     WANT(pstack(&again, save.in, save.out, save.err) == 0);
                     ch.in = {save.in, save.out, save.err};
                     ch.out = {again.in, again.out, again.err};
                     stdfds fail;
                     WANT_FAILS(pstack(&fail, kClosed, -1, -1), EBADF);
                     WANT_FAILS(pstack(&fail, 1, -1, -1), EINVAL);
                 }});
    t.push_back({"findp, findpv, getxenv", [](Env &, Change &ch) {
                     // Room for a PATH entry, a slash, the longest name used here (20 characters)
                     // and the end mark: 22 bytes beyond PATH, well within the 64.
                     std::vector<char> buf(strlen(getenv("PATH")) + 64);
                     WANT(findp("sh", buf.data()) == 0);
                     WANT_FAILS(findp("no-such-program-here", buf.data()), ENOENT);
                     WANT_FAILS(findp("", buf.data()), EINVAL);
                     static const char *const dirs[] = {"/nonexistent", "/bin", nullptr};
                     // The result is the index of the folder where the program was found:
                     // /nonexistent is 0 and is passed over, /bin is 1.
                     WANT(findpv("sh", dirs) == 1);
                     WANT_FAILS(findpv("sh", nullptr), EINVAL);
                     WANT(getxenv("PATH", ":", "/", nullptr) != nullptr);
                     WANT(_getxenv("a:b", ":", "b", nullptr) != nullptr);
                 }});

    // Pid files
    t.push_back({"pidflock create, detach, remove; pidfstat", [](Env &e, Change &ch) {
                     std::string p = e.path("ok.pid");
                     WANT(pidflock(p.c_str(), PIDF_CREATE) == 0);
                     WANT(pidfstat(p.c_str()) == getpid());
                     WANT(pidflock(p.c_str(), PIDF_DETACH) == 0);
                     WANT(pidflock(p.c_str(), PIDF_TAKEOVER, (int)getpid()) == 0);
                     WANT(pidflock(p.c_str(), PIDF_REMOVE) == 0);
                     // A record naming a process that is gone must not stop the create below.
                     kt::write_file(p, kt::pid_record(kt::dead_pid()));
                     // Taken late, so that only the last create can supply the folder descriptor.
                     // One left by the calls above would be in this set already, not reach out,
                     // and so show up as a leak.
                     std::set<int> before = kt::open_fds();
                     WANT(pidflock(p.c_str(), PIDF_CREATE) == 0);
                     // The file held keeps the descriptor of its folder.
                     ch.out = kt::new_folder_fds(before);
                     // Above 2 matters when 0 is closed: a plain open would take 0, and a folder
                     // would then sit in the place of standard input.
                     WANT(ch.out.size() == 1 && *ch.out.begin() > 2);
                 }});
    t.push_back({"pidflock refused: live owner, missing, op, release", [](Env &e, Change &ch) {
                     std::string p = e.path("busy.pid");
                     // The parent is certainly alive, as it is waiting for this child, so the
                     // record names a live owner that is not the caller.
                     kt::write_file(p, kt::pid_record(getppid()));
                     WANT_FAILS(pidflock(p.c_str(), PIDF_CREATE), EBUSY);
                     // The process named for the takeover, 1, is not the one in the record.
                     WANT_FAILS(pidflock(p.c_str(), PIDF_TAKEOVER, 1), EBUSY);
                     WANT_FAILS(pidflock(e.path("none").c_str(), PIDF_TAKEOVER, -1), ENOENT);
                     WANT_FAILS(pidflock(e.path("none/x.pid").c_str(), PIDF_CREATE), ENOENT);
                     WANT_FAILS(pidflock(p.c_str(), 3), EINVAL);
                     // The file is there, but this process never came to hold it, so there is
                     // nothing of its own to remove.
                     WANT_FAILS(pidflock(p.c_str(), PIDF_REMOVE), ENOENT);
                     WANT_FAILS(pidflock(nullptr, PIDF_CREATE), EINVAL);
                     WANT_FAILS(pidfstat(e.path("none").c_str()), ENOENT);
                     kt::write_file(p, "junk\n");
                     WANT_FAILS(pidfstat(p.c_str()), ESRCH);
                 }});
    t.push_back({"pidflock refused: link, directory, FIFO", [](Env &e, Change &ch) {
                     std::string l = e.path("link.pid"), f = e.path("fifo.pid");
                     symlink("elsewhere", l.c_str());
                     mkfifo(f.c_str(), 0644);
                     // ELOOP shows that the link itself is refused and not followed to its target.
                     WANT_FAILS(pidflock(l.c_str(), PIDF_CREATE), ELOOP);
                     WANT_FAILS(pidflock(e.dir.c_str(), PIDF_CREATE), EISDIR);
                     // Opening a FIFO that has no other end can block; the row expects a prompt
                     // EINVAL instead.
                     WANT_FAILS(pidflock(f.c_str(), PIDF_CREATE), EINVAL);
                 }});
    t.push_back({"pidflock with the lock held elsewhere",
                 [](Env &e, Change &ch) {
                     WANT_FAILS(pidflock(e.path("locked.pid").c_str(), PIDF_CREATE), EBUSY);
                 },
                 [](Env &e) {
                     // The file is empty, so the EBUSY can come only from the lock and not from a
                     // process named in it.
                     kt::write_file(e.path("locked.pid"), "");
                     hold_lock(e.path("locked.pid"));
                 }});

    // Transactions
    t.push_back({"openfta, closefta commit and discard", [](Env &e, Change &ch) {
                     std::string f = e.path("table");
                     kt::write_file(f, "old");
                     ftaent *h = openfta(f.c_str());
                     WANT(h != nullptr);
                     if (h == nullptr)
                         return;
                     // The same process is refused a second transaction on the file while the
                     // first is open, and the refusal must not disturb the first, which is
                     // committed next.
                     WANT(openfta(f.c_str()) == nullptr && errno == EWOULDBLOCK);
                     WANT(closefta(h, FTA_COMMIT) == 0);
                     h = openfta(f.c_str());
                     WANT(h != nullptr);
                     if (h != nullptr)
                         WANT(closefta(h, 0) == 0);
                     std::set<int> before = kt::open_fds();
                     h = openfta(f.c_str());
                     WANT(h != nullptr);
                     if (h != nullptr) {
                         // The two descriptors the handle shows are added to the earlier set, so
                         // what new_folder_fds finds is the folder's alone. The transaction is
                         // left open, and all three are expected at the end.
                         before.insert(h->lockfd);
                         before.insert(h->ftafd);
                         // The open transaction keeps the descriptor of its folder.
                         std::set<int> held = kt::new_folder_fds(before);
                         WANT(held.size() == 1 && *held.begin() > 2);
                         ch.out = {h->lockfd, h->ftafd};
                         ch.out.insert(held.begin(), held.end());
                     }
                 }});
    t.push_back({"openfta refused: missing, directory; a folder at the transaction's name", [](Env &e, Change &ch) {
                     std::string f = e.path("table");
                     kt::write_file(f, "old");
                     // A leftover file of ours is replaced; a folder is
                     // passed by for the next free name.
                     mkdir((f + "-fta" + std::to_string(getpid())).c_str(), 0755);
                     // The name just taken by the folder is the file's path, "-fta" and the
                     // process id, so the open has to succeed under another one.
                     ftaent *h = openfta(f.c_str());
                     WANT(h != nullptr && closefta(h, 0) == 0);
                     WANT(openfta(e.path("none").c_str()) == nullptr && errno == ENOENT);
                     WANT(openfta(e.dir.c_str()) == nullptr && errno == EACCES);
                     WANT(openfta(nullptr) == nullptr && errno == EINVAL);
                 }});
    t.push_back({"closefta: failing unlink, unknown handle", [](Env &e, Change &ch) {
                     std::string f = e.path("table");
                     kt::write_file(f, "old");
                     ftaent *h = openfta(f.c_str());
                     WANT(h != nullptr);
                     if (h == nullptr)
                         return;
                     // Takes the transaction's file away, so that discarding it fails. The failing
                     // call must still close its descriptors, as the row lists none in out.
                     unlink(h->ftapath);
                     WANT_FAILS(closefta(h, 0), ENOENT);
                     // The handle is spent even though the call before failed; a second try finds
                     // it unknown.
                     WANT_FAILS(closefta(h, 0), EINVAL);
                     WANT_FAILS(closefta(nullptr, FTA_COMMIT), EINVAL);
                 }});

    // Temporary files
    t.push_back({"tmpnfd named and anonymous, tmpfd, tmpnclr", [](Env &e, Change &ch) {
                     char buf[PATH_MAX];
                     int a = tmpnfd(e.dir.c_str(), "job", buf, 0600);
                     int b = tmpnfd(e.dir.c_str(), nullptr, nullptr, 0);
                     // Has to come before tmpfd, so that its file lands in the row's own folder.
                     // The variable changes only in this child.
                     setenv("TMPDIR", e.dir.c_str(), 1);
                     int c = tmpfd();
                     WANT(a >= 0 && b >= 0 && c >= 0);
                     ch.out = {a, b, c};
                     WANT(tmpnclr(buf, TMPN_UNLINK) == 0);
                     // The first tmpnclr has already dropped the name, so a second one no longer
                     // finds it.
                     WANT_FAILS(tmpnclr(buf, 0), ENOENT);
                 }});
    t.push_back({"tmpnfd refused: missing folder", [](Env &e, Change &ch) {
                     char buf[PATH_MAX];
                     WANT_FAILS(tmpnfd(e.path("none").c_str(), "job", buf, 0600), ENOENT);
                     WANT_FAILS(tmpnfd(e.path("none").c_str(), "job", nullptr, 0), ENOENT);
                 }});

    // Stream scanning and timed I/O
    t.push_back({"fscanrow, fnstrv; refused", [](Env &e, Change &ch) {
                     // Nine bytes: "one" with CR LF, then "two" with LF. They fit into the pipe at
                     // once, so one process can write first and read afterwards.
                     WANT(write(e.w, "one\r\ntwo\n", 9) == 9);
                     // The stream gets a copy of its own, which leaves e.r untouched; that copy
                     // stays open and is the one listed in out.
                     FILE *f = fdopen(dup(e.r), "r");
                     ch.out = {fileno(f)};
                     char buf[16];
                     WANT(fscanrow(buf, sizeof buf, f) == buf);
                     static const char *const strv[] = {"wo", nullptr};
                     WANT(fnstrv(f, 9, strv) == 0);
                     WANT(fscanrow(nullptr, 4, f) == nullptr && errno == EINVAL);
                 }});
    t.push_back({"bread, nread, bwrite, nwrite: data, time out, end of file", [](Env &e, Change &ch) {
                     char buf[8];
                     WANT(bwrite(e.w, "abcdef", 6, 1) == 6);
                     WANT(nwrite(e.w, "gh", 2, 1) == 2);
                     WANT(bread(e.r, buf, 6, 1) == 6);
                     // Eight bytes went in and six have been read, so a request for 8 gives the
                     // remaining 2 and does not fail.
                     WANT(nread(e.r, buf, 8, 1) == 2);
                     // The pipe is empty but its write end is still open, so this is a time-out,
                     // ETIME. The second pipe below has no writer left and gives 0 with ENODATA
                     // instead.
                     WANT_FAILS(bread(e.r, buf, 1, 0), ETIME);
                     WANT_FAILS(nread(e.r, buf, 1, 0), ETIME);
                     int p[2];
                     WANT(pipe(p) == 0);
                     close(p[1]);
                     WANT(bread(p[0], buf, 1, 1) == 0 && errno == ENODATA);
                     close(p[0]);
                 }});
    t.push_back({"bread, nread, bwrite, nwrite on a closed descriptor", [](Env &, Change &ch) {
                     char buf[8];
                     WANT_FAILS(bread(kClosed, buf, 1, 1), EBADF);
                     WANT_FAILS(nread(kClosed, buf, 1, 1), EBADF);
                     WANT_FAILS(bwrite(kClosed, buf, 1, 1), EBADF);
                     WANT_FAILS(nwrite(kClosed, buf, 1, 1), EBADF);
                     // A request for no bytes succeeds even on a closed descriptor.
                     WANT(bread(kClosed, buf, 0, 1) == 0);
                 }});
    return t;
}

class DescriptorLeaks : public kt::Clean {};

// The whole table twice: with descriptor 0 open, and with it closed, where a
// descriptor a call opens for itself takes number 0 and must be closed again
// like any other.
TEST_F(DescriptorLeaks, EveryFamilyOnEveryPath)
{
    kt::ScratchDir scratch;
    // checked also names the folders and runs on through both passes, so no folder name comes up
    // twice.
    int checked = 0, failures = 0;
    for (int closed0 = 0; closed0 < 2; closed0++)
    for (const Row &row : rows()) {
        std::string dir = scratch / std::to_string(checked++);
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        kt::Pipe report;
        int status = kt::forked([&] {
            report.close_r();
            Env e;
            e.dir = dir;
            int p[2];
            // 90 reports that the surroundings could not be made; the test counts any status other
            // than 0 as a failure of the row.
            if (pipe(p) != 0)
                return 90;
            e.r = p[0];
            e.w = p[1];
            e.null = open("/dev/null", O_RDWR);
            int sink[2];
            // The read end stays open in the child: without a reader, the first message written
            // would raise SIGPIPE.
            if (pipe(sink) != 0)
                return 90;
            dup2(sink[1], 1);
            dup2(sink[1], 2);
            close(sink[1]);
            // Closed only after the pipes and /dev/null are open, or one of those would take
            // number 0 and the pass would test nothing new.
            if (closed0)
                close(0);
            if (row.prepare)
                row.prepare(e);
            std::set<int> before = kt::open_fds();
            sigset_t mask = kt::current_mask();
            Change ch;
            row.call(e, ch);
            std::set<int> after = kt::open_fds();
            // Taken off first, then added. With 3, 4 and 5 open, in {5} and out {5, 6}, the set
            // expected is 3, 4, 5 and 6; the other order would lose 5.
            std::set<int> expected = before;
            for (int fd : ch.in)
                expected.erase(fd);
            for (int fd : ch.out)
                expected.insert(fd);
            std::string s = ch.bad;
            if (after != expected) {
                s += "descriptors: expected";
                for (int fd : expected)
                    s += " " + std::to_string(fd);
                s += ", open";
                for (int fd : after)
                    s += " " + std::to_string(fd);
            }
            if (!kt::same_mask(mask, kt::current_mask()))
                s += " the signal mask changed";
            // The parent reads only after the child has ended, so the text has to fit into the
            // pipe or this write would block for good.
            report.put(s.data(), s.size());
            return 0;
        });
        // The parent's own write end must go first, or the read below would never come to end of
        // file.
        report.close_w();
        std::string bad = kt::read_all(report.r);
        // The status catches a child that crashed or could not set up, which may have written
        // nothing; the text catches unmet expectations, stray descriptors and a changed mask.
        // ADD_FAILURE does not end the test, so the remaining rows still run.
        if (kt::code(status) != 0 || !bad.empty()) {
            failures++;
            ADD_FAILURE() << row.name << (closed0 ? " (0 closed)" : "") << ": status " << kt::code(status) << ": " << bad;
        }
    }
    FIGURE("%d rows over every exported family, each in a child, half with descriptor 0 "
           "closed: %d failures",
           checked, failures);
}

} // namespace
