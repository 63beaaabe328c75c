/*
 * kavrel.h - the public interface of libkavrel.
 *
 * A flat C library of small POSIX utilities for 32-bit x86 Linux: levelled
 * messages, signal classes and masks, user-id switching, a cleanup stack run
 * at exit, child spawning, descriptor shifting, PATH search, pid files with a
 * take-over protocol, transactional file replacement, temporary files removed
 * at exit, line reading and stream scanning, and timed reads and writes.
 *
 * Conventions: a failing call returns -1 (or a null pointer) and leaves the
 * reason in errno; success is 0 or a non-negative value. Calls that change a
 * registry or the cleanup stack block every signal while they do so and set
 * errno only after the caller's signal mask has been put back.
 *
 * Every descriptor the library opens is close-on-exec from its first moment
 * (temporary files, a transaction's two, pid files, the null device, the
 * copies pstack saves, the pipe ends pspawn leaves with the caller): none
 * reaches a program the caller runs unless it is handed to pspawn on a
 * PS_*_FD slot, whose copy in the child is made without the flag.
 *
 * The library has no threads of its own. Calls that change its process-wide
 * state (the message control word, the saved user ids, the cleanup stack,
 * the pid-file, transaction and temporary-file registries) have no lock:
 * a threaded program makes them from one thread. The signals they block are
 * the calling thread's. The manual pages' ATTRIBUTES sections say, call by
 * call, what is safe in threads, in signal handlers and after fork.
 *
 * Usable from C99 and from C++98 on. The header needs the POSIX types of
 * <signal.h> (sigset_t): a strict C compile defines _POSIX_C_SOURCE
 * (200809L) or a macro that implies it (_XOPEN_SOURCE, _DEFAULT_SOURCE,
 * _GNU_SOURCE) before its first include; the GNU dialects and C++ define it
 * already. Only 32-bit x86 Linux is a target: compile with -m32.
 */
#ifndef KAVREL_H
#define KAVREL_H

/* The library exists only as 32-bit x86 code: a program built for another
 * target would fail at its link, or worse, disagree with it on the size of
 * every pointer and long. */
#if !defined(__i386__) || !defined(__linux__)
#error "kavrel.h is for 32-bit x86 Linux only: compile with -m32"
#endif

/* The version of this header; KAVREL_VERSION is major * 10000 + minor * 100
 * + patch, as nVersion[0] * 10000 + nVersion[1] * 100 + nVersion[2] of the
 * library a program runs with. 20034 and later have PS_PDEATHSIG. */
#define KAVREL_VERSION_MAJOR 2
#define KAVREL_VERSION_MINOR 0
#define KAVREL_VERSION_PATCH 34
#define KAVREL_VERSION \
    (KAVREL_VERSION_MAJOR * 10000 + KAVREL_VERSION_MINOR * 100 + \
     KAVREL_VERSION_PATCH)

/* The launcher's pid file, the path the library was built with: a worker
 * takes it over with pidflock(KAVREL_PIDFILE_PATH, PIDF_TAKEOVER,
 * getppid()). Installing the header writes the installed library's path
 * here ("/run/kavreld.pid" in the Debian packages); the empty text means
 * that build takes no pid file. */
#ifndef KAVREL_PIDFILE_PATH
#define KAVREL_PIDFILE_PATH "/var/run/kavreld.pid"
#endif

#include <signal.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#if !defined(_POSIX_C_SOURCE)
#error "kavrel.h needs the POSIX types: define _POSIX_C_SOURCE 200809L before including any header"
#endif

#if defined(__GNUC__)
#define KAVREL_API __attribute__((__visibility__("default")))
#define KAVREL_PRINTF(f, a) __attribute__((__format__(__printf__, f, a)))
#define KAVREL_NORETURN __attribute__((__noreturn__))
#define KAVREL_SENTINEL __attribute__((__sentinel__))
#else
#define KAVREL_API
#define KAVREL_PRINTF(f, a)
#define KAVREL_NORETURN
#define KAVREL_SENTINEL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------
 * Version data
 * ------------------------------------------------------------------------ */

/* 2, 0, 34, 0: major, minor, revision, build. */
KAVREL_API extern const int nVersion[4];
/* "FileVersion: 2,0,34,0" */
KAVREL_API extern const char *const strFileVer;
/* "$Revision: 34$" */
KAVREL_API extern const char *const strRevision;

/* ------------------------------------------------------------------------
 * Environment tokens
 * ------------------------------------------------------------------------ */

/* Looks for the first token of `list` that begins with `name`. Tokens are
 * separated by any character of `seps` (":" when null). Returns the position
 * just behind `name` in that token and stores the token's end (its separator
 * or the terminating zero) in *end when `end` is not null; returns `list`
 * itself for a null or empty `name`; null when nothing matches or `list` is
 * null (then *end is not written). Never sets errno. Safe in signal handlers. */
KAVREL_API char *_getxenv(const char *list, const char *seps,
                          const char *name, char **end);

/* _getxenv over the value of the environment variable `var`; null for a null
 * `var` or an unset variable. */
KAVREL_API char *getxenv(const char *var, const char *seps,
                         const char *name, char **end);

/* ------------------------------------------------------------------------
 * Messages
 * ------------------------------------------------------------------------ */

/* Bits of the process-wide message control word (0x21e at start). */
#define MSG_DBUG   0x0001 /* level: dbug lines are written */
#define MSG_INFO   0x0002 /* level: info lines */
#define MSG_NOTE   0x0004 /* level: note lines */
#define MSG_WMSG   0x0008 /* level: wmsg lines */
#define MSG_EMSG   0x0010 /* level: emsg lines and the failure messages */
#define MSG_TSTAMP 0x0020 /* prefix: "%F %T " in front of each stream line */
#define MSG_PID    0x0040 /* prefix: "%5lu " process id in front of it */
#define MSG_QUIET  0x0100 /* destination: nothing is written */
#define MSG_STDIO  0x0200 /* destination: stdout/stderr (system log for a
                             terminal while the process is in the background) */
#define MSG_SYSLOG 0x0400 /* destination: the system log */
#define MSG_FORMAT 0x2000 /* request only: take MSG_TSTAMP and MSG_PID from
                             the request instead of keeping the current ones */

/* Five levels: emsg and wmsg and dbug write to stderr, note and info to
 * stdout; under MSG_SYSLOG they go to vsyslog with LOG_ERR, LOG_WARNING,
 * LOG_DEBUG, LOG_NOTICE and LOG_INFO. The library appends the newline.
 * These use stdio: not for signal handlers (see the _emsg family). The
 * format attribute checks each format; %m, a GNU extension, draws a
 * warning under -pedantic, as it does for syslog. */
KAVREL_API void emsg(const char *fmt, ...) KAVREL_PRINTF(1, 2);
KAVREL_API void wmsg(const char *fmt, ...) KAVREL_PRINTF(1, 2);
KAVREL_API void note(const char *fmt, ...) KAVREL_PRINTF(1, 2);
KAVREL_API void info(const char *fmt, ...) KAVREL_PRINTF(1, 2);
KAVREL_API void dbug(const char *fmt, ...) KAVREL_PRINTF(1, 2);
KAVREL_API void vemsg(const char *fmt, va_list ap) KAVREL_PRINTF(1, 0);
KAVREL_API void vwmsg(const char *fmt, va_list ap) KAVREL_PRINTF(1, 0);
KAVREL_API void vnote(const char *fmt, va_list ap) KAVREL_PRINTF(1, 0);
KAVREL_API void vinfo(const char *fmt, va_list ap) KAVREL_PRINTF(1, 0);
KAVREL_API void vdbug(const char *fmt, va_list ap) KAVREL_PRINTF(1, 0);

/* Write an error message, then exit(status) (1 for fail and vfail): the
 * atexit handlers, the cleanup stack among them, run and stdio is flushed. */
KAVREL_API void fail(const char *fmt, ...) KAVREL_PRINTF(1, 2) KAVREL_NORETURN;
KAVREL_API void failx(int status, const char *fmt, ...)
    KAVREL_PRINTF(2, 3) KAVREL_NORETURN;
KAVREL_API void vfail(const char *fmt, va_list ap)
    KAVREL_PRINTF(1, 0) KAVREL_NORETURN;
KAVREL_API void vfailx(int status, const char *fmt, va_list ap)
    KAVREL_PRINTF(2, 0) KAVREL_NORETURN;

/* Changes the control word and returns it as it was; -1 only reads it.
 * Level bits in a request replace the current set (none keeps it); one
 * destination bit replaces the current one (none keeps it). Returns -1 with
 * EINVAL, the word unchanged, for 0, a bit outside 0x377f or two
 * destinations. xstdmsgctl first flushes the standard streams that lines go
 * to, so text buffered under the old setting comes out first; a flush that
 * fails (EPIPE) leaves errno as it was. */
KAVREL_API int _msgctl(int ctl);
KAVREL_API int xstdmsgctl(int ctl);

/* Writes the local time as "%F %T" into buf (at least 64 bytes) and returns
 * buf. Converts with localtime_r, so threads may stamp at once, and blocks
 * every signal around the conversion. Not async-signal-safe: a handler that
 * interrupts the program's own localtime or strftime may wait on the C
 * library's time-zone lock for good. */
KAVREL_API char *tstamp(char *buf);

/* 1 when fd is the null device, 0 when not, -1 with errno (EBADF for a
 * descriptor that is not open) when it cannot be told. */
KAVREL_API int isnulldev(int fd);

/* 1 when the process runs in the background (the foreground group of its
 * terminal is not its own; without a terminal, when descriptors 0, 1 and 2
 * are all the null device or closed), else 0. Sets no errno of its own. */
KAVREL_API int isdaemon(void);

/* ------------------------------------------------------------------------
 * Signal-safe messages
 * ------------------------------------------------------------------------ */

/* The same five levels and failure functions without stdio, for signal
 * handlers and for a child between fork and exec: each line is built in 4096
 * bytes of stack and handed over in one write (cut so that the newline stays
 * its last byte). The failure functions end through _exitx. Lines for the
 * system log go through vsyslog, cut to fit the C library's own buffer so
 * that it never allocates. Async-signal-safe only when the line is written
 * to its descriptor unstamped: a control word with neither MSG_TSTAMP nor
 * MSG_SYSLOG (and under MSG_STDIO, not a terminal while the process is in
 * the background, whose lines go to the system log). The library makes its
 * own vsyslog calls and time conversions with every signal blocked, so a
 * handler never interrupts them; a handler that interrupts the program's
 * own syslog or localtime and writes a stamped or logged line may wait on
 * the C library's lock for good. */
KAVREL_API void _emsg(const char *fmt, ...) KAVREL_PRINTF(1, 2);
KAVREL_API void _wmsg(const char *fmt, ...) KAVREL_PRINTF(1, 2);
KAVREL_API void _note(const char *fmt, ...) KAVREL_PRINTF(1, 2);
KAVREL_API void _info(const char *fmt, ...) KAVREL_PRINTF(1, 2);
KAVREL_API void _dbug(const char *fmt, ...) KAVREL_PRINTF(1, 2);
KAVREL_API void _vemsg(const char *fmt, va_list ap) KAVREL_PRINTF(1, 0);
KAVREL_API void _vwmsg(const char *fmt, va_list ap) KAVREL_PRINTF(1, 0);
KAVREL_API void _vnote(const char *fmt, va_list ap) KAVREL_PRINTF(1, 0);
KAVREL_API void _vinfo(const char *fmt, va_list ap) KAVREL_PRINTF(1, 0);
KAVREL_API void _vdbug(const char *fmt, va_list ap) KAVREL_PRINTF(1, 0);
KAVREL_API void _fail(const char *fmt, ...) KAVREL_PRINTF(1, 2) KAVREL_NORETURN;
KAVREL_API void _failx(int status, const char *fmt, ...)
    KAVREL_PRINTF(2, 3) KAVREL_NORETURN;
KAVREL_API void _vfail(const char *fmt, va_list ap)
    KAVREL_PRINTF(1, 0) KAVREL_NORETURN;
KAVREL_API void _vfailx(int status, const char *fmt, va_list ap)
    KAVREL_PRINTF(2, 0) KAVREL_NORETURN;

/* ------------------------------------------------------------------------
 * Signals, privileges, process group and pauses
 * ------------------------------------------------------------------------ */

/* Signal classes; a selector ORs them. SIGX_ALL (exactly 0x7fff) is every
 * signal; other bits above 0x10 are ignored. */
#define SIGX_TERM  0x01   /* SIGTERM SIGQUIT SIGINT SIGHUP */
#define SIGX_PIPE  0x02   /* SIGPIPE SIGXCPU SIGXFSZ */
#define SIGX_FAULT 0x04   /* SIGFPE SIGABRT SIGTRAP SIGSYS SIGILL SIGSEGV SIGBUS */
#define SIGX_TIMER 0x08   /* SIGALRM SIGVTALRM SIGPROF */
#define SIGX_IO    0x10   /* SIGIO SIGURG */
#define SIGX_ALL   0x7fff /* every signal */

/* Adds every signal to the mask; the mask before goes to *old (may be null).
 * With sigxunblock(&old) on every way out this brackets code that a signal
 * handler must not see half done; such brackets nest. The result of
 * sigprocmask: 0, or -1 with errno. Safe in signal handlers. */
KAVREL_API int sigxblock(sigset_t *old);
/* Sets the mask to *saved. The result of sigprocmask. */
KAVREL_API int sigxunblock(const sigset_t *saved);
/* Adds the signals of the selected classes to the mask, as sigxblock. */
KAVREL_API int sigxclblock(sigset_t *old, int classes);
/* 1 when any signal (1 to 64) is pending, else 0. */
KAVREL_API int sigxpending(void);
/* 1 when a signal of the selected classes is pending, else 0. */
KAVREL_API int sigxclpending(int classes);
/* Installs handler, with signal(), for the fourteen signals of SIGX_TERM,
 * SIGX_PIPE and SIGX_FAULT. Always 0. */
KAVREL_API int sigxkill(void (*handler)(int));
/* Every signal back to its default action, the mask emptied. Always 0. Safe
 * between fork and exec. */
KAVREL_API int sigxrset(void);

/* Switches the effective user id. The ids are read at the first call.
 * Mode 0: effective = real user; 1: effective = the effective user of the
 * first call; 2: the real user for good: real, effective and saved user ids
 * all become the real user's (setresuid), for a root start and any other;
 * group ids are left alone. Returns 0, or -1 with the errno of
 * seteuid/setresuid (EPERM), or -1 with EINVAL for another mode. */
KAVREL_API int suid(int mode);

/* Moves the process into the foreground process group of its terminal.
 * 0, or -1 with errno: ENOTTY without any terminal or when the terminal has
 * no foreground group, else that of tcgetpgrp or setpgid (EPERM for a group
 * of another session). */
KAVREL_API int setcpgrp(void);

/* Pauses ms milliseconds; a handled signal does not shorten the pause.
 * 0 or a negative value returns at once. A loop that must end on SIGTERM
 * ends from the handler, through _exitx. */
KAVREL_API void sleepx(int ms);

/* ------------------------------------------------------------------------
 * Cleanup stack and exits
 * ------------------------------------------------------------------------ */

/* A cleanup handler takes one machine word: an integer or a pointer. */
typedef void (*cleanupfn)(intptr_t arg);

/* Pushes fn with its word. The first call registers with atexit a handler
 * that runs the whole stack, as _docleanup does, and registers itself again
 * while entries remain, so that exit called by a cleanup handler does not
 * cut the run short.
 * Returns the new entry's index (0 for the first), or -1 with errno: EINVAL
 * for a null fn, ENOMEM when the stack cannot grow, atexit's when that
 * registration fails. Safe in signal handlers once the first call (whose
 * atexit takes a C-library lock) has been made, while the stack holds
 * fewer than 256 entries; growing it past them allocates. */
KAVREL_API int _addcleanup(cleanupfn fn, intptr_t arg);
/* Runs and removes every entry at index `level` and above, newest first;
 * each entry is removed before its handler runs, so none runs twice. A
 * negative level runs every entry, as 0 does. Returns 0. */
KAVREL_API int _docleanup2(int level);
/* _docleanup2(0). The C library's exit processing runs the stack the same
 * way (see _addcleanup); a handler that calls exit there does not cut the
 * run short: the entries below it still run, once each. */
KAVREL_API int _docleanup(void);
/* Runs the cleanup stack, then _exit(status): no atexit handler, no stdio
 * flush. Safe in signal handlers as far as the cleanup handlers are: called
 * from a handler, they run inside it and may make async-signal-safe calls
 * only. */
KAVREL_API void _exitx(int status) KAVREL_NORETURN;

/* ------------------------------------------------------------------------
 * Process spawning and descriptor shifting
 * ------------------------------------------------------------------------ */

/* A spawned child, filled by pspawn; owned by the caller. */
typedef struct pproc {
    pid_t pid; /* the child, or -1 */
    FILE *in;  /* "w" stream on the pipe to the child's stdin, or null */
    FILE *out; /* "r" stream on the pipe from the child's stdout, or null */
    FILE *err; /* "r" stream on the pipe from the child's stderr, or null */
} pproc;

/* Descriptors for 0, 1 and 2; -1 stands for none. */
typedef struct stdfds {
    int in;
    int out;
    int err;
} stdfds;

#define PS_IN_FD    0x0001 /* stdin is stdfds.in */
#define PS_IN_PIPE  0x0002 /* stdin is a pipe; the parent gets pproc.in */
#define PS_OUT_FD   0x0004 /* stdout is stdfds.out */
#define PS_OUT_PIPE 0x0008 /* stdout is a pipe; the parent gets pproc.out */
#define PS_ERR_FD   0x0010 /* stderr is stdfds.err */
#define PS_ERR_PIPE 0x0020 /* stderr is a pipe; the parent gets pproc.err */
#define PS_SETSID   0x0040 /* the child starts a new session */
#define PS_DROPUID  0x0080 /* the child calls suid(2) */
#define PS_CMDLINE  0x0100 /* the argument is one command line, split on
                              white space with no quoting */
#define PS_ARGV     0x0200 /* the argument is a null-terminated vector */
#define PS_POSIX    0x0800 /* LANG=POSIX and six LC_ variables removed */
#define PS_FUNC     0x1000 /* call a function instead of running a program */
#define PS_KEEPLDK  0x2000 /* keep LD_ASSUME_KERNEL for the program */
#define PS_PDEATHSIG 0x4000 /* the child gets SIGTERM when the calling thread
                               ends (at once if the caller is already gone) */

/* The function of a PS_FUNC child; its result is the child's exit status. */
typedef int (*pspawnfn)(void *arg);

/* Starts a child. Variable arguments, in order: a stdfds pointer when any
 * PS_*_FD flag is set; the program (or null: element 0 names it), or with
 * PS_FUNC the pspawnfn; then by mode: the command line (PS_CMDLINE), the
 * vector (PS_ARGV), the function's pointer (PS_FUNC), or argument 0, the
 * further arguments and a closing null pointer (list mode).
 * Slots with no FD or PIPE flag get "/dev/null". A descriptor given in
 * stdfds stays open in the caller, which closes it; the pipe ends left with
 * the caller are close-on-exec. The program is searched in PATH as execvp
 * does: an empty element is the working folder (findp skips it), and a file
 * without "#!" runs through /bin/sh. Returns 0 in the parent, the child's
 * pid in rec->pid: one child, one SIGCHLD; -1 with errno and nothing left
 * open: EINVAL for both flags of a pair (rec untouched) or a null stdfds
 * pointer, else that of pipe2, fdopen, clone or fork, or ENOMEM for the
 * memory mapped for the call.
 * Before a PS_FUNC child is made every output stream is flushed.
 * A child that cannot go on exits with 1 (a given descriptor was not open or
 * a dup2 failed), 69 (the program was not found) or 71 (another exec
 * failure; E2BIG for a command line beyond the system's argument limit).
 * Blocks every signal of the calling thread during the call and puts back
 * the exact mask; handlers run after it returns. The call's scratch is
 * mapped memory, not the caller's stack. A PS_FUNC or PS_DROPUID child is
 * forked and gets the environment built in the caller; its failure message
 * under MSG_SYSLOG or MSG_TSTAMP needs C-library locks that another thread
 * of a threaded caller may hold at the fork. */
KAVREL_API int pspawn(pproc *rec, int flags, ...);

#define PSH_SAVE  0x1 /* return a copy of what the target held */
#define PSH_CLOSE 0x2 /* close the source after a successful move */

/* dup2(source, target), optionally saving the old target and closing the
 * source. Returns the saved copy with PSH_SAVE, else target; -1 with the
 * errno of dup or dup2, the target unchanged. */
KAVREL_API int pshift(int target, int source, int flags);

/* Puts in, out and err (-1 leaves a slot alone; otherwise the slot's own
 * number or a descriptor above 2) onto 0, 1 and 2 and closes each given
 * descriptor once after its last use. With `save` the old standard
 * descriptors are saved there, as close-on-exec copies above 2, and put
 * back when any slot fails. 0, or -1 with the errno of the last slot that
 * failed (EBADF for a descriptor that is not open, a closed slot's own when
 * it is saved), or -1 with EINVAL and nothing moved for a standard number
 * given for another slot. */
KAVREL_API int pstack(stdfds *save, int in, int out, int err);

/* ------------------------------------------------------------------------
 * Program search
 * ------------------------------------------------------------------------ */

/* Finds `name` in the directories of PATH (empty elements are skipped; the
 * current directory is searched only when an element names it, unlike the
 * search of pspawn and execvp, for which an empty element is it) and writes
 * the first path that exists into buf, which needs strlen(PATH) +
 * strlen(name) + 2 bytes. Only existence is tested. 0, or -1 with EINVAL
 * (null or empty name, null buf) or ENOENT (PATH unset or empty, not found). */
KAVREL_API int findp(const char *name, char *buf);

/* The index in the null-terminated `dirs` of the first directory that holds
 * `name`, or -1 with EINVAL (null or empty name, null dirs) or ENOENT. */
KAVREL_API int findpv(const char *name, const char *const *dirs);

/* ------------------------------------------------------------------------
 * Pid files
 * ------------------------------------------------------------------------ */

#define PIDF_REMOVE   0x1 /* release the caller's registration, remove it */
#define PIDF_CREATE   0x2 /* create, or take over a stale file */
#define PIDF_DETACH   0x4 /* release the caller's registration, keep it */
#define PIDF_TAKEOVER 0x8 /* take over from the pid given as third argument */

/* Creates, takes over or releases a pid file ("%10lu\n", 11 bytes). With
 * PIDF_TAKEOVER an int follows: the pid expected to hold the file now. Files
 * the process holds are removed at its exit (exit or _exitx), never by a
 * forked child. A file held stays bound to the folder it was made in: the
 * process keeps a descriptor of that folder (close-on-exec, never 0, 1 or
 * 2) until the file is released, and the removal at exit reaches the file
 * there whatever is renamed, linked or mounted above it since. A release
 * names the file of that name in the folder the path leads to now. A
 * symbolic link or a file that is not regular at the path is refused; a
 * record of 0 names no holder. A creation that fails after it made the file
 * removes it. Returns 0, or -1 with errno: EINVAL (null path, unknown op,
 * not a regular file), ELOOP (a symbolic link), ENOENT (release of a path
 * not held, take-over of a missing file), EBUSY (a live owner, the lock
 * held for about 200 ms, or a file removed under the call 100 times),
 * EEXIST (an existing file that may not be opened read-write), ENOMEM, or
 * that of open, flock (ENOLCK), fstat, or of a write of the record that
 * fails (EFBIG, ENOSPC; nothing is registered then). An existing file that
 * a plain create-open may not open (fs.protected_regular in a sticky shared
 * folder) is refused with that open's EACCES. PIDF_REMOVE whose unlink the
 * system refuses gives -1 with that errno (EACCES, EPERM, EROFS, ...) and
 * ends the registration all the same; a file already gone is no failure.
 * Files of any size and 64-bit inode numbers work (never EOVERFLOW). */
KAVREL_API int pidflock(const char *path, int op, ...);

/* The pid of the live process named in the pid file, or -1 with errno:
 * EINVAL (null path, or not a regular file: a FIFO or a terminal is answered
 * at once and never becomes the controlling terminal), EISDIR, that of open
 * or read, or ESRCH (not a valid record, a stored 0, or the process does not
 * exist). */
KAVREL_API pid_t pidfstat(const char *path);

/* ------------------------------------------------------------------------
 * Transactional file replacement
 * ------------------------------------------------------------------------ */

/* An open transaction; read its fields, change none of them. */
typedef struct ftaent {
    const char *path;    /* the target, as given to openfta */
    mode_t mode;         /* the target's permission bits (st_mode & 0777) */
    int lockfd;          /* the target, read-only, at its start, locked */
    const char *ftapath; /* the transaction file: "%s-fta%lu", the target
                          * (path, a symbolic link followed), pid; or with
                          * ".N" behind when that name is not free */
    int ftafd;           /* the transaction file, read-write, new and empty */
} ftaent;

#define FTA_COMMIT 0x1 /* closefta: move the new content onto the target */
#define FTA_SYNC   0x2 /* closefta, with FTA_COMMIT: sync the folder too */

/* Locks the regular file `path` leads to (flock, exclusive, without
 * waiting; a symbolic link is followed, and the commit replaces the file it
 * leads to and leaves the link) and creates the transaction file beside it
 * with mode 0600; one of that name left by a process with the caller's pid
 * is replaced, and when the name holds what is not the caller's (another
 * user's file, a folder, a link) the next free name "%s-fta%lu.N" is used.
 * With the lock held it also removes the transaction files of the target
 * that the caller's user left from processes that no longer exist.
 * The transaction stays bound to the folder the target is in (the handle
 * keeps a close-on-exec descriptor of it): the commit and the removal at
 * exit reach that folder whatever is renamed, linked or mounted above it.
 * The path is opened as given, so the kernel's permissions and link rules
 * (fs.protected_symlinks) apply, with open's errno when they refuse. The
 * target must exist: a missing one gives ENOENT, and the caller makes the
 * first version itself (open with O_CREAT | O_EXCL, then openfta again).
 * Both descriptors of the handle are close-on-exec.
 * Returns the handle, or null with errno: EINVAL (null path), EWOULDBLOCK (a
 * transaction on the file is open), EACCES (not a regular file; a terminal
 * never becomes the controlling one), EEXIST (all 16 transaction names are
 * taken by what is not the caller's), EAGAIN (the file was replaced under
 * the call 100 times in a row), ENAMETOOLONG, ENOMEM, or that of open,
 * flock (ENOLCK) or fstat. Targets of any size and 64-bit inode numbers
 * work (never EOVERFLOW). The transaction file is removed if the process
 * exits before closefta. */
KAVREL_API ftaent *openfta(const char *path);

/* Ends the transaction. With FTA_COMMIT it gives the new file the old
 * file's owner and group where the caller may give them (root both, a
 * member of the group the group; otherwise they stay the caller's), its
 * access ACL (or none) and its permission bits, but no other extended
 * attribute; puts its data and mode on disk (fsync) and renames it onto
 * the target while the lock is held, so a crash at any moment leaves the
 * whole old or the whole new content (another hard link of the target
 * keeps the old file); with FTA_SYNC as well it syncs the folder after the
 * rename, so the new content survives a crash once closefta returns.
 * Without FTA_COMMIT it removes the new file. Returns 0, or -1 with errno:
 * EINVAL (not an open transaction) and EPERM (opened by another process,
 * e.g. the parent of a forked child) leave everything as it was, the handle
 * included; with any other errno the handle is freed: that of fchown,
 * fsetxattr, fchmod or fsync (EIO, ENOSPC, EDQUOT; the target untouched,
 * the new file removed), of rename or unlink (the transaction file stays;
 * EACCES where the system refuses them with EPERM: an immutable or
 * append-only file or folder), or that of the folder's sync (the new
 * content is in place). */
KAVREL_API int closefta(ftaent *h, int flags);

/* ------------------------------------------------------------------------
 * Temporary files
 * ------------------------------------------------------------------------ */

#define TMPN_UNLINK 0x1 /* tmpnclr: remove the file as well */

/* Creates a new file "<dir>/<prefix>XXXXX" (dir null or empty: TMPDIR, then
 * "/tmp"; prefix null: "tmp") and returns a read-write descriptor. With
 * pathbuf the file keeps its name, gets exactly `mode` whatever the umask,
 * is removed at exit unless released with tmpnclr, and its path is copied to
 * pathbuf, which needs strlen(directory used) + strlen(prefix, "tmp" when
 * null) + 7 bytes; with the default directory, room for the longer of
 * $TMPDIR and "/tmp". A named file stays bound to the folder it was made
 * in: the process keeps a descriptor of that folder (close-on-exec, never
 * 0, 1 or 2) until the file is released, and the removal at exit reaches it
 * there wherever the process is then and whatever is renamed, linked or
 * mounted above the folder. Without pathbuf the file is anonymous (mode
 * 0600, name removed at once). The descriptor is close-on-exec and takes
 * any size. -1 with errno: that of open (ENOENT, ENOTDIR, EACCES, ...),
 * ENAMETOOLONG, EEXIST (no free name), ENOMEM. */
KAVREL_API int tmpnfd(const char *dir, const char *prefix, char *pathbuf,
                      mode_t mode);
/* tmpnfd(NULL, NULL, NULL, 0): an anonymous file in the default directory. */
KAVREL_API int tmpfd(void);
/* Releases the caller's registration of `path` (the file of that name in
 * the folder the path leads to now), removing the file with TMPN_UNLINK.
 * 0, or -1 with ENOENT when the caller holds no such file, or with unlink's
 * errno (EACCES, EPERM, EROFS, ...) when the system refused the removal:
 * the registration ends all the same. A file already gone is no failure. */
KAVREL_API int tmpnclr(const char *path, int flags);

/* ------------------------------------------------------------------------
 * Stream scanning
 * ------------------------------------------------------------------------ */

/* Reads one line of at most len - 1 bytes into buf. LF, CR, CR LF and LF CR
 * each end a line and come back as one LF. Returns buf, or null: with EINVAL
 * for a null buf or stream or len 0, with errno untouched at the end of the
 * stream. A read error ends the call as the end of the stream does, with
 * what was read so far (ferror tells them apart); a read that a handler
 * installed without SA_RESTART cut short is such an error (EINTR), so an
 * alarm can bound the wait. Takes the stream's lock once per call. */
KAVREL_API char *fscanrow(char *buf, size_t len, FILE *stream);

/* Reads until one of the strings of the null-terminated `strv` has gone by
 * and returns its index, or -1 at the end of the stream or after `count`
 * characters (-1: no limit). An empty string is found at once. The match
 * does not backtrack: a broken partial match restarts only at the byte that
 * broke it. A read error, EINTR from a handler without SA_RESTART among
 * them, also gives -1 (ferror tells). Sets no errno of its own. Allocates
 * nothing: about one int of stack a string and a fixed 8.4 KiB. */
KAVREL_API int fnstrv(FILE *stream, int count, const char *const *strv);

/* ------------------------------------------------------------------------
 * Timed reads and writes
 * ------------------------------------------------------------------------ */

/* No attempt ever waits inside read or write, whatever the descriptor's
 * flags say or another holder changes: a pipe is moved with RWF_NOWAIT or,
 * where the kernel refuses that (a FIFO), through a description of the
 * call's own opened non-blocking through /proc; a socket with MSG_DONTWAIT;
 * a terminal or device only when poll says it is ready. After progress the
 * next attempt is made at once; after a fruitless one the call waits in
 * poll, at most 100 ms at a time. No signal is blocked. `seconds` 0 means no
 * waiting, 0xFFFFFFFF no limit. The limit is kept on the monotonic clock in
 * whole seconds: `seconds` n waits between n and about n + 1 seconds,
 * whatever the wall clock does. count 0 returns 0 at once; a count above
 * INT_MAX, which the result could not report, gives -1 with EINVAL and
 * nothing is read or written. -1 with errno: EBADF (not open for that
 * direction), that of fcntl, fstat, poll, read or write (EPIPE, ...), ETIME
 * when no byte could be moved within the limit, ENODATA (bread). The flags
 * are left alone, but for a write on a terminal or device in blocking mode,
 * switched to non-blocking for that one write (kavrel_timedio(3kavrel) says
 * what the calls cannot promise there). A -1 of bread or bwrite does not
 * tell how many bytes moved before it (they stay moved); nread and nwrite
 * give -1 only when none did. The descriptor of a stdio stream may be given,
 * but bytes a stdio read already buffered are no longer on it. Safe in
 * signal handlers.
 */

/* Reads exactly count bytes; the limit counts from the last progress.
 * At end of file: 0 with ENODATA when nothing was read, else -1 with ENODATA
 * (the part read is in buf). */
KAVREL_API int bread(int fd, void *buf, size_t count, unsigned int seconds);
/* Returns after the first read that moves any bytes (their number), or 0 at
 * end of file with errno untouched. */
KAVREL_API int nread(int fd, void *buf, size_t count, unsigned int seconds);
/* Writes exactly count bytes; the limit counts from the last progress. */
KAVREL_API int bwrite(int fd, const void *buf, size_t count,
                      unsigned int seconds);
/* Returns after the first write that moves any bytes, with their number. */
KAVREL_API int nwrite(int fd, const void *buf, size_t count,
                      unsigned int seconds);

#ifdef __cplusplus
}
#endif

#endif /* KAVREL_H */
