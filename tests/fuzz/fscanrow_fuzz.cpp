// fscanrow against a model of its line rules, call after call over one
// stream, with buffer lengths taken in turn from a list.
//
// Input: one byte whose low three bits give the number of lengths (1 to 8),
// whose bits 0x08 and 0x10 add a call with a null buffer and one with a
// null stream, and whose top three bits choose the stream's buffer (see
// kf::Stream); then one byte per length (255 stands for 1024); the rest is
// the stream's content.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "fuzz_util.h"
#include "kavrel.h"

namespace {

constexpr unsigned char kCanary = 0xa5;

struct Row {
    bool got; // false: null at the end of the stream
    std::string bytes;
};

// One call: at most len - 1 bytes, a line ending (LF, CR, CR LF or LF CR)
// given back as one LF, a line that does not fit cut without LF.
Row model(const std::string &data, size_t &pos, size_t len)
{
    if (len == 1)
        return {true, ""};
    std::string out;
    for (;;) {
        if (pos == data.size())
            return {!out.empty(), out};
        const char c = data[pos++];
        if (c == '\n' || c == '\r') {
            const char pair = c == '\n' ? '\r' : '\n';
            if (pos < data.size() && data[pos] == pair)
                pos++;
            return {true, out + '\n'};
        }
        out += c;
        if (out.size() == len - 1)
            return {true, out};
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kf::Input in(data, size);
    const uint8_t head = in.byte();
    std::vector<size_t> lens(1 + (head & 7));
    for (size_t &l : lens) {
        const uint8_t b = in.byte(64);
        l = b == 255 ? 1024 : b;
    }
    const std::string text = in.rest();
    kf::Stream stream(text, head >> 5);
    FILE *f = stream.get();

    char one[4];
    if (head & 0x08) {
        errno = 0;
        KF_REQUIRE(fscanrow(nullptr, 5, f) == nullptr && errno == EINVAL,
                   "null buffer: errno %d", errno);
    }
    if (head & 0x10) {
        errno = 0;
        KF_REQUIRE(fscanrow(one, sizeof one, nullptr) == nullptr && errno == EINVAL,
                   "null stream: errno %d", errno);
    }

    size_t pos = 0;
    // Lengths 0 and 1 read nothing, so the calls are bounded by hand.
    const size_t max_calls = 2 * text.size() + 2 * lens.size() + 4;
    for (size_t call = 0; call < max_calls; call++) {
        const size_t len = lens[call % lens.size()];
        // Exactly len bytes, so that the sanitizer catches a write past them.
        std::vector<char> store(len, static_cast<char>(kCanary));
        char *buf = len == 0 ? one : store.data();
        errno = 4711;
        char *got = fscanrow(buf, len, f);
        const int err = errno;
        const long at = ftell(f);
        if (len == 0) {
            KF_REQUIRE(got == nullptr && err == EINVAL, "len 0: result %p, errno %d",
                       static_cast<void *>(got), err);
            KF_REQUIRE(at == static_cast<long>(pos), "len 0 moved the stream to %ld", at);
            continue;
        }
        const size_t before = pos;
        const Row want = model(text, pos, len);
        // Built only for the message of a failed check.
        auto where = [&] {
            return "call " + std::to_string(call) + ", len " + std::to_string(len) + ", at " +
                   std::to_string(before) + " of " + kf::show(text);
        };
        if (!want.got) {
            KF_REQUIRE(got == nullptr, "%s: a row at the end of the stream", where().c_str());
            KF_REQUIRE(err == 4711, "%s: errno %d at the end of the stream", where().c_str(), err);
        } else {
            KF_REQUIRE(got == buf, "%s: result %p, model a row", where().c_str(),
                       static_cast<void *>(got));
            const std::string row(buf, want.bytes.size());
            KF_REQUIRE(row == want.bytes && buf[want.bytes.size()] == '\0',
                       "%s: row %s, model %s", where().c_str(), kf::show(row).c_str(),
                       kf::show(want.bytes).c_str());
            for (size_t i = want.bytes.size() + 1; i < len; i++)
                KF_REQUIRE(static_cast<unsigned char>(buf[i]) == kCanary,
                           "%s: byte %zu behind the row written", where().c_str(), i);
        }
        KF_REQUIRE(at == static_cast<long>(pos), "%s: stream at %ld, model %zu", where().c_str(),
                   at, pos);
        if (!want.got)
            break;
    }
    return 0;
}
