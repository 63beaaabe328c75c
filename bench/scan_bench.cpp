// Stream scanning over the 100 MiB text: fscanrow against getline and fgets,
// fnstrv against fread with memmem. One call is one pass over the file.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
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

std::shared_ptr<Text> open_text(benchmark::State &state)
{
    auto t = std::make_shared<Text>();
    try {
        t->f = fopen(kb::text_file().c_str(), "r");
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
         [a, buf] {
             rewind(a->f);
             std::size_t n = 0;
             while (fscanrow(buf->data(), kLine, a->f) != nullptr)
                 n++;
             benchmark::DoNotOptimize(n);
             return n > 0;
         },
         [a, scan] { return adds_up(a->f, scan); }},
        {"getline",
         [b, gl] {
             rewind(b->f);
             std::size_t bytes = 0;
             ssize_t k;
             while ((k = getline(&gl->p, &gl->cap, b->f)) >= 0)
                 bytes += static_cast<std::size_t>(k);
             return bytes == kb::text_size();
         }},
        {"fgets",
         [c, buf] {
             rewind(c->f);
             std::size_t n = 0;
             while (fgets(buf->data(), kLine, c->f) != nullptr)
                 n++;
             benchmark::DoNotOptimize(n);
             return n > 0;
         },
         [c, gets] { return adds_up(c->f, gets); }},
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

std::vector<kb::Contestant> strings_cases(benchmark::State &state)
{
    std::vector<kb::Contestant> cs{scan_memmem(state)};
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

    contest("fnstrv", strings_cases)->Iterations(1)->Unit(benchmark::kMillisecond);
    for (int k : {1, 4, 16})
        compare("fnstrv, " + std::to_string(k) + (k == 1 ? " string" : " strings") +
                    ", 100 MiB, vs fread+memmem",
                "fnstrv/ours/" + std::to_string(k), "fnstrv/memmem");
}

} // namespace kb
