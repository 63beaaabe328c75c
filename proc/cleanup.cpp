// The cleanup stack: handlers run newest first at exit, on demand, and
// before the immediate exit of _exitx.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "kavrel.h"
#include "base/guard.h"

namespace {

struct Entry {
    cleanupfn fn;
    intptr_t arg;
};

constexpr int kStaticEntries = 256;

// The first 256 registrations need no allocation; growth doubles the heap
// storage, which never shrinks and never returns to the static array.
constinit Entry static_entries[kStaticEntries] = {};
constinit Entry *storage = static_entries;
constinit int capacity = kStaticEntries;
// -1 until the first registration, which also registers run_at_exit (the
// whole stack, see there) with the C library's exit processing.
constinit int top = -1;

int grow()
{
    int bigger = 2 * top;
    auto *fresh = static_cast<Entry *>(malloc(sizeof(Entry) * static_cast<size_t>(bigger)));
    if (fresh == nullptr)
        return ENOMEM;
    memcpy(fresh, storage, sizeof(Entry) * static_cast<size_t>(top));
    if (storage != static_entries)
        free(storage);
    storage = fresh;
    capacity = bigger;
    return 0;
}

// What the C library's exit processing calls: the whole stack. The C
// library takes a handler off its list before calling it, so a cleanup
// handler that calls exit would find nothing of ours left to run, and the
// entries below it would be skipped. Registered again while entries remain,
// the run goes on in the nested exit processing, which calls handlers
// registered during exit; an empty stack registers nothing, so the run
// after a normal end stops there.
void run_at_exit()
{
    if (top > 0)
        (void)atexit(run_at_exit);
    _docleanup();
}

} // namespace

extern "C" {

int _addcleanup(cleanupfn fn, intptr_t arg)
{
    if (fn == nullptr) {
        errno = EINVAL;
        return -1;
    }
    int err = 0;
    int index = -1;
    {
        kavrel::BlockAll block;
        if (top < 0) {
            if (atexit(run_at_exit) != 0)
                err = errno != 0 ? errno : ENOMEM;
            else
                top = 0;
        }
        if (err == 0 && top == capacity)
            err = grow();
        if (err == 0) {
            storage[top] = Entry{fn, arg};
            index = top++;
        }
    }
    if (err != 0) {
        errno = err;
        return -1;
    }
    return index;
}

int _docleanup2(int level)
{
    if (level < 0)
        level = 0;
    sigset_t saved;
    sigxblock(&saved);
    // The entry leaves the stack before its handler runs, so a handler that
    // runs the stack again (through _exitx) never runs itself twice; top is
    // read anew after every handler, which may have added entries.
    while (top - 1 >= level) {
        --top;
        Entry e = storage[top];
        e.fn(e.arg);
    }
    return sigprocmask(SIG_SETMASK, &saved, nullptr);
}

int _docleanup(void)
{
    return _docleanup2(0);
}

void _exitx(int status)
{
    _docleanup();
    _exit(status);
}

} // extern "C"
