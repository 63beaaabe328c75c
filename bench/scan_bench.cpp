// Stream scanning over the 100 MiB texts: fscanrow against getline and
// fgets, fnstrv against the stream floor and fread with memmem. One call is
// one pass over the file.
#include <stdio.h>
#include <stdio_ext.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "harness.h"
#include "kavrel.h"

namespace {

constexpr std::size_t kLine = 4096;

// Each contestant reads through a stdio stream of its own, with the buffer
// fopen gives it, rewound before each pass.
struct Text {
    FILE *f = nullptr;
    ~Text()
    {
        if (f != nullptr)
            fclose(f);
    }
};

// getline's own buffer, grown by it as needed.
struct Line {
    char *p = nullptr;
    std::size_t cap = 0;
    ~Line() { free(p); }
};

std::shared_ptr<Text> open_text(benchmark::State &state,
                                const std::string &(*file)() = kb::text_file)
{
    auto t = std::make_shared<Text>();
    try {
        t->f = fopen(file().c_str(), "r");
    } catch (const std::exception &e) {
        state.SkipWithError(e.what());
        return nullptr;
    }
    if (t->f == nullptr) {
        state.SkipWithError("cannot open the text file");
        return nullptr;
    }
    return t;
}

// The lengths of all that a reader returns must add up to the file; counted
// after the timed passes, so those only read.
template <typename Read>
bool adds_up(FILE *f, Read read)
{
    rewind(f);
    static char buf[kLine];
    std::size_t n = 0;
    while (read(buf, f))
        n += strlen(buf);
    return n == kb::text_size();
}

// A timed pass of a reader over the whole file: it only counts the rows.
template <typename Read>
std::function<bool()> rows(std::shared_ptr<Text> t, std::shared_ptr<std::vector<char>> buf,
                           Read read)
{
    return [t, buf, read] {
        rewind(t->f);
        std::size_t n = 0;
        while (read(buf->data(), t->f))
            n++;
        benchmark::DoNotOptimize(n);
        return n > 0;
    };
}

// A timed pass of getline, whose lines must add up to `size` bytes.
std::function<bool()> whole_by_getline(std::shared_ptr<Text> t, std::shared_ptr<Line> gl,
                                       std::size_t size)
{
    return [t, gl, size] {
        rewind(t->f);
        std::size_t bytes = 0;
        ssize_t k;
        while ((k = getline(&gl->p, &gl->cap, t->f)) >= 0)
            bytes += static_cast<std::size_t>(k);
        return bytes == size;
    };
}

std::vector<kb::Contestant> lines(benchmark::State &state)
{
    auto a = open_text(state), b = open_text(state), c = open_text(state);
    if (!a || !b || !c)
        return {};
    auto buf = std::make_shared<std::vector<char>>(kLine);
    auto gl = std::make_shared<Line>();
    auto scan = [](char *s, FILE *f) { return fscanrow(s, kLine, f) != nullptr; };
    auto gets = [](char *s, FILE *f) { return fgets(s, kLine, f) != nullptr; };
    return {
        {"ours",
         rows(a, buf, scan),
         [a, scan] { return adds_up(a->f, scan); }},
        {"getline",
         whole_by_getline(b, gl, kb::text_size())},
        {"fgets",
         rows(c, buf, gets),
         [c, gets] { return adds_up(c->f, gets); }},
    };
}

// On the text whose lines end in all four ways. getline splits at LF
// alone, so it hands out fewer and longer lines than fscanrow there; what
// is compared is the time to read the whole file, which both do.
std::vector<kb::Contestant> mixed_lines(benchmark::State &state)
{
    auto a = open_text(state, kb::mixed_file), b = open_text(state, kb::mixed_file);
    if (!a || !b)
        return {};
    auto buf = std::make_shared<std::vector<char>>(kLine);
    auto gl = std::make_shared<Line>();
    auto scan = [](char *s, FILE *f) { return fscanrow(s, kLine, f) != nullptr; };
    return {
        {"ours",
         rows(a, buf, scan),
         // Every ending came back as one LF and nothing else was lost.
         [a, buf] {
             rewind(a->f);
             std::size_t content = 0;
             while (fscanrow(buf->data(), kLine, a->f) != nullptr) {
                 std::size_t k = strlen(buf->data());
                 if (memchr(buf->data(), '\r', k) != nullptr)
                     return false;
                 content += k - (k > 0 && (*buf)[k - 1] == '\n');
             }
             return content == kb::mixed_content();
         }},
        {"getline",
         whole_by_getline(b, gl, kb::mixed_size())},
    };
}

// The first string is the marker on the file's last line, so every pass
// reads the whole file; the others never occur but begin with common
// letters, so their partial matches start and break all the time.
std::vector<std::string> strings(int k)
{
    static const char lead[] = "etaoinshrdlucmfw";
    std::vector<std::string> v{kb::kEndMarker};
    for (int i = 1; i < k; i++)
        v.push_back(std::string(1, lead[i % 16]) + "~" + std::to_string(i));
    return v;
}

kb::Contestant scan_strings(benchmark::State &state, int k)
{
    auto t = open_text(state);
    if (!t)
        return {};
    auto v = std::make_shared<std::vector<std::string>>(strings(k));
    auto strv = std::make_shared<std::vector<const char *>>();
    for (const std::string &s : *v)
        strv->push_back(s.c_str());
    strv->push_back(nullptr);
    return {"ours/" + std::to_string(k),
            [t, v, strv] {
                rewind(t->f);
                // Found, and the stream stands behind the marker: only its
                // newline is left.
                return fnstrv(t->f, -1, strv->data()) == 0 && fgetc(t->f) == '\n' &&
                       fgetc(t->f) == EOF;
            }};
}

kb::Contestant scan_memmem(benchmark::State &state)
{
    auto t = open_text(state);
    if (!t)
        return {};
    constexpr std::size_t kChunk = 64 * 1024;
    const std::size_t nl = strlen(kb::kEndMarker);
    auto buf = std::make_shared<std::vector<char>>(kChunk + nl);
    return {"memmem", [t, buf, nl] {
                rewind(t->f);
                char *b = buf->data();
                // A match may straddle two reads: the last nl - 1 bytes of
                // each chunk are kept in front of the next one.
                std::size_t keep = 0, base = 0, n, end = 0;
                while ((n = fread(b + keep, 1, kChunk, t->f)) > 0) {
                    std::size_t have = keep + n;
                    void *p = memmem(b, have, kb::kEndMarker, nl);
                    if (p != nullptr) {
                        end = base + static_cast<std::size_t>(static_cast<char *>(p) - b) + nl;
                        break;
                    }
                    keep = std::min(nl - 1, have);
                    memmove(b, b + have - keep, keep);
                    base += have - keep;
                }
                return end == kb::text_size() - 1;
            }};
}

// The least any reader of the caller's stream pays: the file drained
// through a stream opened as the caller's is, with the buffer stdio gives
// it (4 KiB here, the file system's block), and no look at the bytes. Each
// request is the buffer's size, so stdio reads it with one read(2) of that
// size straight into the array: the very system call and kernel copy a
// refill of the caller's stream costs, and no copy besides, as a scan of
// the stream's buffer in place makes none.
// The floor's request as the tables name it: stdio sizes a file's buffer by
// its st_blksize, the same for every file of the scratch folder's file system.
std::string floor_request()
{
    struct stat st;
    if (stat(kb::scratch().c_str(), &st) != 0 || st.st_blksize <= 0)
        return "of the buffer's size";
    if (st.st_blksize % 1024 == 0)
        return std::to_string(st.st_blksize / 1024) + " KiB";
    return std::to_string(st.st_blksize) + " B";
}

kb::Contestant stream_floor(benchmark::State &state)
{
    auto t = open_text(state);
    if (!t)
        return {};
    if (fgetc(t->f) == EOF) {
        state.SkipWithError("cannot read the text file");
        return {};
    }
    const std::size_t request = __fbufsize(t->f);
    rewind(t->f);
    auto buf = std::make_shared<std::vector<char>>(request);
    return {"floor", [t, buf] {
                rewind(t->f);
                std::size_t bytes = 0, n;
                while ((n = fread(buf->data(), 1, buf->size(), t->f)) > 0)
                    bytes += n;
                return bytes == kb::text_size();
            }};
}

std::vector<kb::Contestant> strings_cases(benchmark::State &state)
{
    std::vector<kb::Contestant> cs{scan_memmem(state), stream_floor(state)};
    for (int k : {1, 4, 16})
        cs.push_back(scan_strings(state, k));
    for (const kb::Contestant &c : cs)
        if (!c.run)
            return {};
    return cs;
}

} // namespace

namespace kb {

void register_scan()
{
    contest("fscanrow", lines)->Iterations(2)->Unit(benchmark::kMillisecond);
    compare("fscanrow, 100 MiB, vs getline", "fscanrow/ours", "fscanrow/getline", 1.6);
    compare("fscanrow, 100 MiB, vs fgets", "fscanrow/ours", "fscanrow/fgets");

    contest("fscanrow_mixed", mixed_lines)->Iterations(2)->Unit(benchmark::kMillisecond);
    compare("fscanrow, 100 MiB, LF/CR/CRLF/LFCR mixed, vs getline (whole file)",
            "fscanrow_mixed/ours", "fscanrow_mixed/getline", 1.05);

    contest("fnstrv", strings_cases)->Iterations(1)->Unit(benchmark::kMillisecond);
    const std::string floor = "stream floor (fread " + floor_request() + ")";
    for (int k : {1, 4, 16}) {
        const std::string what =
            "fnstrv, " + std::to_string(k) + (k == 1 ? " string" : " strings") + ", 100 MiB";
        const std::string ours = "fnstrv/ours/" + std::to_string(k);
        compare(what + ", vs " + floor, ours, "fnstrv/floor", k == 1 ? 1.2 : 1.6);
        compare(what + ", vs fread+memmem", ours, "fnstrv/memmem");
    }
    compare(floor + ", vs fread 64 KiB+memmem", "fnstrv/floor", "fnstrv/memmem");
}

} // namespace kb
