// fnstrv against a model of its matching rules, over one stream, for one to
// four calls in a row with the same list.
//
// Input: one byte whose low four bits give the number of strings (0 to 15;
// 16 when they are all set and bit 0x80 too), whose bits 0x30 the number of
// calls less one, whose bit 0x40 pushes the stream's first byte back with
// ungetc before the first call (turned over, so the call starts in stdio's
// push-back area); one byte for `count` (255 is -1, no limit; 254 is
// 100000); one byte choosing the stream's buffer (see kf::Stream: a buffer
// of any size up to 8 KiB, so that runs reach the vector loops and refills
// fall anywhere); the strings, each ended by a zero byte; the rest is the
// stream's content.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "kavrel.h"

namespace {

// Each string keeps how many of its bytes the stream has just matched. A
// byte that continues the match adds one; one that breaks it starts over,
// with that byte as the first of a new match when it can be; nothing longer
// is tried. The first string, in list order, that gets whole is the answer;
// an empty string is found before anything is read.
int model(const std::vector<std::string> &strs, unsigned count, const std::string &data,
          size_t &pos)
{
    for (size_t i = 0; i < strs.size(); i++)
        if (strs[i].empty())
            return static_cast<int>(i);
    std::vector<size_t> matched(strs.size(), 0);
    for (;;) {
        if (count == 0 || pos == data.size())
            return -1;
        const unsigned char c = static_cast<unsigned char>(data[pos++]);
        if (count != 0xFFFFFFFFu)
            count--;
        for (size_t i = 0; i < strs.size(); i++) {
            const std::string &s = strs[i];
            if (c == static_cast<unsigned char>(s[matched[i]]))
                matched[i]++;
            else if (c == static_cast<unsigned char>(s[0]))
                matched[i] = 1;
            else
                matched[i] = 0;
            if (matched[i] == s.size())
                return static_cast<int>(i);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kf::Input in(data, size);
    const uint8_t head = in.byte();
    const size_t nstr = (head & 15) == 15 && (head & 0x80) ? 16 : head & 15;
    const int calls = 1 + ((head >> 4) & 3);
    const bool unget = (head & 0x40) != 0;
    const uint8_t cb = in.byte(255);
    const int count = cb == 255 ? -1 : cb == 254 ? 100000 : cb;
    const uint8_t mode = in.byte();

    std::vector<std::string> strs;
    for (size_t i = 0; i < nstr && !in.empty(); i++)
        strs.push_back(in.field());
    std::string text = in.rest();

    // The list in blocks of exactly its size, ended by a null pointer.
    std::vector<std::unique_ptr<kf::CStr>> owned;
    std::vector<const char *> strv;
    for (const std::string &s : strs) {
        owned.push_back(std::make_unique<kf::CStr>(s));
        strv.push_back(owned.back()->get());
    }
    strv.push_back(nullptr);
    strv.shrink_to_fit();

    kf::Stream stream(text, mode);
    FILE *f = stream.get();
    size_t pos = 0;
    // A byte other than the one read goes back, so stdio keeps it apart
    // from the buffer; the model's text has it in place of that one.
    if (unget && !text.empty()) {
        const int c = fgetc(f);
        KF_REQUIRE(c == static_cast<unsigned char>(text[0]), "fgetc gave %d", c);
        text[0] = static_cast<char>(c ^ 0x01);
        KF_REQUIRE(ungetc(static_cast<unsigned char>(text[0]), f) != EOF, "ungetc failed");
    }
    for (int call = 0; call < calls; call++) {
        const size_t before = pos;
        const int want = model(strs, static_cast<unsigned>(count), text, pos);
        errno = 4711;
        const int got = fnstrv(f, count, strv.data());
        const int err = errno;
        const long at = ftell(f);
        // Built only for the message of a failed check.
        auto where = [&] {
            std::string w = "call " + std::to_string(call) + ", count " + std::to_string(count) +
                            ", from " + std::to_string(before) + " of " + kf::show(text) +
                            ", strings";
            for (const std::string &s : strs)
                w += " " + kf::show(s);
            return w;
        };
        KF_REQUIRE(got == want, "%s: result %d, model %d", where().c_str(), got, want);
        KF_REQUIRE(at == static_cast<long>(pos), "%s: stream at %ld, model %zu", where().c_str(),
                   at, pos);
        KF_REQUIRE(err == 4711, "%s: errno %d", where().c_str(), err);
        for (size_t i = 0; i < strs.size(); i++)
            KF_REQUIRE(strv[i] == owned[i]->get() && strs[i] == strv[i], "%s: list changed",
                       where().c_str());
    }
    return 0;
}
