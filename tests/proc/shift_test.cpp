// pshift and pstack, seen through what each descriptor refers to: every
// case runs in a child whose descriptors 0 to 9 are laid out from a string,
// one letter per descriptor, and the layout after the call is read back by
// device and inode, a close-on-exec descriptor in lower case.
#include <ctype.h>
#include <fcntl.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>

#include "testutil.h"

namespace {

constexpr int kSlots = 10;

std::string ident(const struct stat &st)
{
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// Letters: I, O, E (the old standard descriptors), A, B, C, D (files given
// to the calls), N ("/dev/null"), "-" (not open). A layout read back shows
// a descriptor that is close-on-exec (a saved copy) in lower case; the
// ones a layout puts in place are not.
class Layout {
public:
    explicit Layout(const kt::ScratchDir &dir)
    {
        for (char c : std::string("IOEABCD"))
            paths_[c] = dir / std::string(1, c);
        paths_['N'] = "/dev/null";
        for (auto &[c, path] : paths_)
            if (c != 'N')
                kt::write_file(path, std::string(1, c));
    }

    // In the child: puts the layout in place, limits the descriptor count
    // when asked, runs op and appends the layout that op left.
    std::string run(const char *layout, int limit, const std::function<std::string()> &op) const
    {
        return kt::child_text([&] {
            std::map<std::string, char> names;
            for (auto &[c, path] : paths_) {
                struct stat st;
                if (stat(path.c_str(), &st) == 0)
                    names[ident(st)] = c;
            }
            for (int fd = 0; fd < kSlots; fd++)
                close(fd);
            for (int fd = 0; fd < kSlots && layout[fd] != '\0'; fd++) {
                if (layout[fd] == '-')
                    continue;
                int f = open(paths_.at(layout[fd]).c_str(), O_RDWR);
                if (f != fd) {
                    dup2(f, fd);
                    close(f);
                }
            }
            if (limit > 0) {
                struct rlimit rl;
                getrlimit(RLIMIT_NOFILE, &rl);
                rl.rlim_cur = (rlim_t)limit;
                setrlimit(RLIMIT_NOFILE, &rl);
            }
            std::string result = op();
            std::string now;
            for (int fd = 0; fd < kSlots; fd++) {
                struct stat st;
                if (fstat(fd, &st) != 0)
                    now += '-';
                else if (names.count(ident(st)))
                    now += (fcntl(fd, F_GETFD) & FD_CLOEXEC) ? tolower(names[ident(st)])
                                                             : names[ident(st)];
                else
                    now += '?';
            }
            return result + " " + now;
        });
    }

private:
    std::map<char, std::string> paths_;
};

std::string outcome(int rc, int err)
{
    std::string s = "rc=" + std::to_string(rc);
    if (rc == -1)
        s += std::string(" errno=") + (strerrorname_np(err) ? strerrorname_np(err) : "?");
    return s;
}

constexpr const char *kPlain = "IOE--ABC--";

struct ShiftCase {
    const char *name;
    const char *layout;
    int limit;
    int target, source, flags;
    const char *expect;
};

TEST(Pshift, Cases)
{
    const ShiftCase cases[] = {
        {"plain dup2", kPlain, 0, 1, 5, 0, "rc=1 IAE--ABC--"},
        {"plain, source not open", kPlain, 0, 1, 9, 0, "rc=-1 errno=EBADF IOE--ABC--"},
        {"move and close", kPlain, 0, 1, 5, PSH_CLOSE, "rc=1 IAE---BC--"},
        {"unknown bits ignored", kPlain, 0, 1, 5, PSH_CLOSE | 0xf0, "rc=1 IAE---BC--"},
        {"save and close: copy at the lowest free number", kPlain, 0, 1, 5,
         PSH_SAVE | PSH_CLOSE, "rc=3 IAEo--BC--"},
        {"save, source not open: the copy is closed again", kPlain, 0, 1, 9, PSH_SAVE,
         "rc=-1 errno=EBADF IOE--ABC--"},
        {"save, target not open", "I-E--ABC--", 0, 1, 5, PSH_SAVE,
         "rc=-1 errno=EBADF I-E--ABC--"},
        {"save with no number free", "IOEDDABCDD", 10, 1, 5, PSH_SAVE,
         "rc=-1 errno=EMFILE IOEDDABCDD"},
        // The copy takes number 9, the source's: nothing may be moved.
        {"the copy lands on a source that is not open", "IOEDDABCD-", 0, 1, 9,
         PSH_SAVE | PSH_CLOSE, "rc=-1 errno=EBADF IOEDDABCD-"},
        {"onto itself with close", "IOED-ABC--", 0, 3, 3, PSH_CLOSE, "rc=3 IOED-ABC--"},
        {"onto itself with save", kPlain, 0, 1, 1, PSH_SAVE, "rc=3 IOEo-ABC--"},
    };
    kt::ScratchDir dir;
    Layout layout(dir);
    for (const ShiftCase &c : cases) {
        std::string got = layout.run(c.layout, c.limit, [&] {
            errno = 0;
            int rc = pshift(c.target, c.source, c.flags);
            return outcome(rc, errno);
        });
        EXPECT_EQ(got, c.expect) << c.name;
    }
}

struct StackCase {
    const char *name;
    const char *layout;
    int limit;
    bool save;
    int in, out, err;
    bool restore; // afterwards put the saved copies back
    const char *expect;
};

TEST(Pstack, Cases)
{
    const StackCase cases[] = {
        {"the launcher's call", "IOE--ABCN-", 0, false, 8, 8, 8, false, "rc=0 NNN--ABC--"},
        {"the launcher's call with standard input closed before", "NOE--ABC--", 0, false, 0, 0,
         0, false, "rc=0 NNN--ABC--"},
        {"nothing to do", kPlain, 0, false, -1, -1, -1, false, "rc=0 IOE--ABC--"},
        {"nothing to do, saved", kPlain, 0, true, -1, -1, -1, false,
         "rc=0 save=-1,-1,-1 IOE--ABC--"},
        {"own slots stay", kPlain, 0, false, 0, 1, 2, false, "rc=0 IOE--ABC--"},
        {"own slot copied onto a later one", kPlain, 0, false, 0, -1, 0, false,
         "rc=0 IOI--ABC--"},
        {"three moves", kPlain, 0, false, 5, 6, 7, false, "rc=0 ABC-------"},
        // Each source is closed right after its move, so the third copy
        // takes the number the first source left.
        {"three moves saved", kPlain, 0, true, 5, 6, 7, false, "rc=0 save=3,4,5 ABCioe----"},
        {"three moves saved and put back", kPlain, 0, true, 5, 6, 7, true,
         "rc=0 save=3,4,5 then rc=0 IOE-------"},
        {"one slot saved", kPlain, 0, true, -1, 5, -1, false, "rc=0 save=-1,3,-1 IAEo--BC--"},
        {"one descriptor for 0 and 1", kPlain, 0, false, 5, 5, 6, false, "rc=0 AAB----C--"},
        {"one descriptor for 1 and 2", kPlain, 0, false, 5, 6, 6, false, "rc=0 ABB----C--"},
        {"one descriptor for 0 and 2", kPlain, 0, false, 5, 6, 5, false, "rc=0 ABA----C--"},
        {"one descriptor for all three", kPlain, 0, false, 5, 5, 5, false, "rc=0 AAA---BC--"},
        {"last slot fails: all three as before", kPlain, 0, true, 5, 6, 9, false,
         "rc=-1 errno=EBADF IOE----C--"},
        {"middle slot fails: all three as before", kPlain, 0, true, 5, 9, 6, false,
         "rc=-1 errno=EBADF IOE----C--"},
        {"first slot fails: all three as before", kPlain, 0, true, 9, 5, 6, false,
         "rc=-1 errno=EBADF IOE----C--"},
        {"no room for a saved copy", "IOEDDABCDD", 10, true, 5, 6, 7, false,
         "rc=-1 errno=EMFILE IOEDD---DD"},
        // The first saved copy takes number 9, which slot 2 was given but
        // was not open: slot 2 must fail, not receive the old input.
        {"a saved copy lands on a given number that is not open", "IOEDDABCD-", 0, true, 5, 6, 9,
         false, "rc=-1 errno=EBADF IOEDD--CD-"},
        // Saved copies stay off standard numbers the caller had closed.
        {"saved, standard error closed: its slot fails, all as before", "IO---ABC--", 0, true, 5,
         6, 7, false, "rc=-1 errno=EBADF IO--------"},
        {"one slot saved, standard output closed", "I-E--ABC--", 0, true, 5, -1, -1, false,
         "rc=0 save=3,-1,-1 A-Ei--BC--"},
        {"one slot saved, standard input closed", "-OE--ABC--", 0, true, -1, 5, -1, false,
         "rc=0 save=-1,3,-1 -AEo--BC--"},
        {"unsaved failure: placed slots stay, the copy of a failed slot is not made", kPlain, 0,
         false, 9, 9, 6, false, "rc=-1 errno=EBADF IOB--A-C--"},
        {"standard number for another slot", kPlain, 0, false, 1, -1, -1, false,
         "rc=-1 errno=EINVAL IOE--ABC--"},
        {"standard descriptors swapped", kPlain, 0, true, 1, 0, -1, false,
         "rc=-1 errno=EINVAL IOE--ABC--"},
        {"standard number among given ones: those are still closed", kPlain, 0, false, 5, 0, 5,
         false, "rc=-1 errno=EINVAL IOE---BC--"},
    };
    kt::ScratchDir dir;
    Layout layout(dir);
    for (const StackCase &c : cases) {
        std::string got = layout.run(c.layout, c.limit, [&] {
            stdfds save = {-7, -7, -7};
            errno = 0;
            int rc = pstack(c.save ? &save : nullptr, c.in, c.out, c.err);
            std::string s = outcome(rc, errno);
            if (c.save && rc == 0)
                s += " save=" + std::to_string(save.in) + "," + std::to_string(save.out) + "," +
                     std::to_string(save.err);
            if (c.restore) {
                errno = 0;
                rc = pstack(nullptr, save.in, save.out, save.err);
                s += " then " + outcome(rc, errno);
            }
            return s;
        });
        EXPECT_EQ(got, c.expect) << c.name;
    }
}

} // namespace
