// The stream as the scanning calls read it: its lock, taken once per call,
// and the bytes of its buffer that getc_unlocked would hand out one by one,
// taken as runs straight from the buffer. The same bytes go by and the
// stream ends at the same place; getc_unlocked itself is called only to
// refill the buffer, so the end of the stream, a read error and an
// interrupted read reach the caller exactly as through getc_unlocked.
//
// This is the one file that looks inside a FILE. It relies on glibc's
// struct _IO_FILE, of <bits/types/struct_FILE.h>, and on two of its fields
// alone: _IO_read_ptr, the next byte getc_unlocked hands out, and
// _IO_read_end, the end of the bytes read into the buffer; getc_unlocked
// takes the byte at _IO_read_ptr and moves it on by one while it is below
// _IO_read_end, and refills the buffer otherwise. That is what glibc's own
// __getc_unlocked_body says, which is checked for below.
#ifndef KAVREL_FILE_STREAMBUF_H
#define KAVREL_FILE_STREAMBUF_H

#include <stdio.h>

#if !defined(__GLIBC__) || !defined(__struct_FILE_defined) || !defined(__getc_unlocked_body)
#error                                                                                             \
    "file/streambuf.h reads the stream buffer of glibc's FILE (_IO_read_ptr, _IO_read_end); another C library needs its own version of this file"
#endif

namespace kavrel {

// Held for a whole call, which reads through the unlocked interface: a line
// is never interleaved with another thread's reads.
class StreamLock {
public:
    explicit StreamLock(FILE *f) noexcept : f_(f) { flockfile(f_); }
    ~StreamLock() { funlockfile(f_); }
    StreamLock(const StreamLock &) = delete;
    StreamLock &operator=(const StreamLock &) = delete;

private:
    FILE *f_;
};

// The bytes getc_unlocked would hand out before it next reads: [next, end).
inline const unsigned char *buffered_next(const FILE *f)
{
    return reinterpret_cast<const unsigned char *>(f->_IO_read_ptr);
}
inline const unsigned char *buffered_end(const FILE *f)
{
    return reinterpret_cast<const unsigned char *>(f->_IO_read_end);
}

// Hands out the buffered bytes before p, which lies in [next, end], as
// getc_unlocked would have one by one.
inline void consume_to(FILE *f, const unsigned char *p)
{
    f->_IO_read_ptr = reinterpret_cast<char *>(const_cast<unsigned char *>(p));
}

} // namespace kavrel

#endif
