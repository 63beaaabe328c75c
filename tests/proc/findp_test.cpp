// Search of PATH and of directory lists over a fixture tree whose current
// directory also holds the name, so that a search of it would show.
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

// d1 empty; d2/prog executable; d3/prog not executable; d4/sub a folder;
// prog also in the folder itself, which the tests make the current one.
class Findp : public kt::Clean {
protected:
    void SetUp() override
    {
        kt::Clean::SetUp();
        const char *path = getenv("PATH");
        if (path != nullptr)
            saved_path_ = path;
        char cwd[PATH_MAX];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        saved_cwd_ = cwd;
        for (const char *d : {"d1", "d2", "d3", "d4", "d4/sub"})
            ASSERT_EQ(mkdir((dir_ / d).c_str(), 0755), 0);
        kt::write_file(dir_ / "d2/prog", "", 0755);
        kt::write_file(dir_ / "d3/prog", "", 0644);
        kt::write_file(dir_ / "prog", "", 0755);
        ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    }
    void TearDown() override
    {
        if (saved_path_)
            setenv("PATH", saved_path_->c_str(), 1);
        else
            unsetenv("PATH");
        EXPECT_EQ(chdir(saved_cwd_.c_str()), 0);
        kt::Clean::TearDown();
    }
    // text with every "@" replaced by the fixture folder.
    std::string at(const std::string &text) const
    {
        std::string out;
        for (char c : text)
            out += c == '@' ? dir_.path() : std::string(1, c);
        return out;
    }

    kt::ScratchDir dir_;

private:
    std::optional<std::string> saved_path_;
    std::string saved_cwd_;
};

struct PathCase {
    const char *path; // "@" stands for the fixture folder
    const char *name;
    const char *found; // nullptr: -1 with ENOENT
};

const PathCase kPathCases[] = {
    {":@/d2:", "prog", "@/d2/prog"},
    {"::@/d1:", "prog", nullptr}, // the current directory holds prog
    {":", "prog", nullptr},
    {"@/d1:@/d2", "prog", "@/d2/prog"},
    {"@/d3:@/d2", "prog", "@/d3/prog"}, // not executable
    {"@/d2/", "prog", "@/d2/prog"},
    {"@/d1:.", "prog", "./prog"},
    {"d1:d2", "prog", "d2/prog"},
    {"@/d1:@/d4", "sub", "@/d4/sub"}, // a folder
    {"@/d2", "/prog", "@/d2//prog"},  // the name goes in unchanged
    {"@/d1:@/d3", "nothere", nullptr},
};

TEST_F(Findp, PathTable)
{
    for (const PathCase &c : kPathCases) {
        std::string path = at(c.path);
        SCOPED_TRACE(path + " " + c.name);
        setenv("PATH", path.c_str(), 1);
        // Exactly the documented size, then a guard.
        size_t size = path.size() + strlen(c.name) + 2;
        std::vector<char> buf(size + 16, '#');
        errno = 0;
        int rc = findp(c.name, buf.data());
        if (c.found == nullptr) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(errno, ENOENT);
        } else {
            EXPECT_EQ(rc, 0);
            EXPECT_STREQ(buf.data(), at(c.found).c_str());
        }
        EXPECT_EQ(std::string(buf.data() + size, 16), std::string(16, '#'));
    }
}

TEST_F(Findp, Errors)
{
    char buf[PATH_MAX];
    setenv("PATH", at("@/d2").c_str(), 1);
    EXPECT_FAILS(findp(nullptr, buf), EINVAL);
    EXPECT_FAILS(findp("", buf), EINVAL);
    EXPECT_FAILS(findp("prog", nullptr), EINVAL);
    setenv("PATH", "", 1);
    EXPECT_FAILS(findp("prog", buf), ENOENT);
    unsetenv("PATH");
    EXPECT_FAILS(findp("prog", buf), ENOENT);
}

// A candidate longer than any path the kernel takes cannot exist; neither
// a long PATH nor a long name costs stack in proportion.
TEST_F(Findp, OverlongCandidates)
{
    std::string longname(16 << 20, 'n');
    setenv("PATH", at("@/d2").c_str(), 1);
    int status = kt::forked([&] {
        std::vector<char> buf(longname.size() + PATH_MAX);
        if (findp(longname.c_str(), buf.data()) != -1 || errno != ENOENT)
            return 1;
        const char *const dirs[] = {longname.c_str(), nullptr};
        if (findpv("prog", dirs) != -1 || errno != ENOENT)
            return 2;
        return 0;
    });
    EXPECT_EQ(kt::code(status), 0);
    // Just past the limit the search goes on to the next element.
    std::string deep = at("@/d1/") + std::string(PATH_MAX, 'x');
    setenv("PATH", (deep + ":" + at("@/d2")).c_str(), 1);
    std::vector<char> buf(deep.size() + 64);
    EXPECT_EQ(findp("prog", buf.data()), 0);
    EXPECT_EQ(std::string(buf.data()), at("@/d2/prog"));
}

// The longest path the kernel takes has PATH_MAX - 1 characters. A folder
// named with and without its closing "/" gives that same candidate.
TEST_F(Findp, CandidateOfTheLongestPathIsFound)
{
    std::string dir = dir_.path() + "/";
    while (PATH_MAX - 1 - dir.size() > 200) {
        dir += std::string(150, 's') + "/";
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0) << strerror(errno);
    }
    const std::string name(PATH_MAX - 1 - dir.size(), 'n');
    kt::write_file(dir + name, "");
    ASSERT_EQ((dir + name).size(), size_t(PATH_MAX - 1));
    for (const std::string &d : {dir, dir.substr(0, dir.size() - 1)}) {
        SCOPED_TRACE(d.back() == '/' ? "folder ends with /" : "folder without /");
        const char *const dirs[] = {d.c_str(), nullptr};
        EXPECT_EQ(findpv(name.c_str(), dirs), 0) << strerror(errno);
        setenv("PATH", d.c_str(), 1);
        std::vector<char> buf(d.size() + name.size() + 2);
        EXPECT_EQ(findp(name.c_str(), buf.data()), 0) << strerror(errno);
        EXPECT_TRUE(buf.data() == dir + name) << "wrote " << strlen(buf.data()) << " characters";
    }
    // One character more is a path no file can have.
    const char *const dirs[] = {dir.c_str(), nullptr};
    EXPECT_FAILS(findpv((name + "n").c_str(), dirs), ENOENT);
}

struct DirsCase {
    std::vector<const char *> dirs; // without the closing null
    int index;                      // -1: ENOENT
};

TEST_F(Findp, FindpvTable)
{
    const std::string d1 = at("@/d1"), d2 = at("@/d2"), d3 = at("@/d3"), d2s = at("@/d2/");
    const DirsCase cases[] = {
        {{"", d2.c_str()}, 1},
        {{}, -1},
        {{d1.c_str(), d3.c_str(), d2.c_str()}, 1},
        {{d2s.c_str()}, 0},
        {{"."}, 0},
        {{"", d1.c_str()}, -1},
    };
    for (const DirsCase &c : cases) {
        std::vector<const char *> dirs = c.dirs;
        dirs.push_back(nullptr);
        SCOPED_TRACE(testing::PrintToString(c.dirs.size()) + " dirs, expect " +
                     std::to_string(c.index));
        errno = 0;
        EXPECT_EQ(findpv("prog", dirs.data()), c.index);
        if (c.index == -1)
            EXPECT_EQ(errno, ENOENT);
    }
    const char *const dirs[] = {d2.c_str(), nullptr};
    EXPECT_FAILS(findpv(nullptr, dirs), EINVAL);
    EXPECT_FAILS(findpv("", dirs), EINVAL);
    EXPECT_FAILS(findpv("prog", nullptr), EINVAL);
}

} // namespace
