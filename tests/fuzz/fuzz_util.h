// What the fuzz targets share: cutting an input into fields, C strings in
// buffers of exactly their size (so that the address sanitizer sees a read
// one byte too far), and the check that turns a difference between the
// library and the model into a crash that libFuzzer keeps as an artifact.
#ifndef KAVREL_FUZZ_UTIL_H
#define KAVREL_FUZZ_UTIL_H

#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

namespace kf {

// Prints both sides and aborts: a wrong answer counts as much as a crash.
#define KF_REQUIRE(cond, ...)                                                  \
    do {                                                                       \
        if (!(cond)) {                                                         \
            fprintf(stderr, "library and model differ: %s\n", #cond);         \
            fprintf(stderr, __VA_ARGS__);                                      \
            fputc('\n', stderr);                                               \
            abort();                                                           \
        }                                                                      \
    } while (0)

// The input, read from the front: single bytes, zero-ended fields, the rest.
class Input {
public:
    Input(const uint8_t *data, size_t size) : p_(data), end_(data + size) {}

    bool empty() const { return p_ == end_; }

    // The next byte, or `dflt` once the input is used up.
    uint8_t byte(uint8_t dflt = 0)
    {
        return p_ == end_ ? dflt : *p_++;
    }

    // Bytes up to the next zero byte (which is consumed), or up to the end.
    std::string field()
    {
        const uint8_t *z = static_cast<const uint8_t *>(memchr(p_, 0, static_cast<size_t>(end_ - p_)));
        const uint8_t *stop = z != nullptr ? z : end_;
        std::string s(reinterpret_cast<const char *>(p_), static_cast<size_t>(stop - p_));
        p_ = z != nullptr ? z + 1 : end_;
        return s;
    }

    std::string rest()
    {
        std::string s(reinterpret_cast<const char *>(p_), static_cast<size_t>(end_ - p_));
        p_ = end_;
        return s;
    }

private:
    const uint8_t *p_;
    const uint8_t *end_;
};

// A zero-ended copy of `s` in a heap block of exactly s.size() + 1 bytes.
class CStr {
public:
    explicit CStr(const std::string &s) : p_(static_cast<char *>(malloc(s.size() + 1)))
    {
        if (p_ == nullptr)
            abort();
        memcpy(p_, s.data(), s.size());
        p_[s.size()] = '\0';
    }
    ~CStr() { free(p_); }
    CStr(const CStr &) = delete;
    CStr &operator=(const CStr &) = delete;

    char *get() const { return p_; }

private:
    char *p_;
};

// `text` as a read stream. Its stdio buffer is chosen by `mode`: 0 the
// default one, 1 none, 2 to 7 a small block of exactly 2, 3, 5, 8, 13 or
// 100 bytes, so that refills fall inside lines and endings and a read past
// the buffer's end is seen by the sanitizer; from 8 on, a block of exactly
// 32 * (mode - 8) + mode % 32 + 1 bytes (1 to 7,712), wide enough for
// runs that fill a vector loop and end anywhere in it.
class Stream {
public:
    Stream(const std::string &text, unsigned mode)
        : f_(fmemopen(const_cast<char *>(text.data()), text.size(), "r"))
    {
        KF_REQUIRE(f_ != nullptr, "fmemopen failed");
        static const size_t kSizes[] = {2, 3, 5, 8, 13, 100};
        mode &= 0xff;
        if (mode == 1) {
            setvbuf(f_, nullptr, _IONBF, 0);
        } else if (mode >= 2) {
            const size_t n = mode < 8 ? kSizes[mode - 2] : 32 * (mode - 8) + mode % 32 + 1;
            buf_ = static_cast<char *>(malloc(n));
            KF_REQUIRE(buf_ != nullptr, "no memory");
            setvbuf(f_, buf_, _IOFBF, n);
        }
    }
    ~Stream()
    {
        fclose(f_);
        free(buf_);
    }
    Stream(const Stream &) = delete;
    Stream &operator=(const Stream &) = delete;

    FILE *get() const { return f_; }

private:
    FILE *f_;
    char *buf_ = nullptr;
};

// Bytes as C would write them, for the messages of a failed check.
inline std::string show(const std::string &s)
{
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '\\' || c == '"') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
    }
    return out + "\"";
}

// The lowest free descriptor number: a call that leaks one moves it.
inline int lowest_free_fd()
{
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd >= 0)
        close(fd);
    return fd;
}

} // namespace kf

#endif
