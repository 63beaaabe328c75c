// What the spawn tests share: the ways of starting a child and how a test
// collects a child's output and status.
#pragma once

#include <stdio.h>
#include <sys/wait.h>

#include <string>

#include "testutil.h"

namespace spawntest {

// The closing null of a list, and a null program.
inline char *const kNil = nullptr;

// The two ways of starting a child that runs a program: the one that shares
// the caller's memory, and the forked one, which the user-id switch takes
// (with equal real and effective ids it changes nothing visible). Where both
// do one job, the table runs through both.
struct Way {
    const char *name;
    int flags;
};
inline constexpr Way kWays[] = {{"shared memory", 0}, {"forked", PS_DROPUID}};

struct Result {
    int status = -1;
    std::string out, err;
};

// Closes the input, reads the child's output to its end, reaps the child.
inline Result finish(pproc &p)
{
    Result r;
    if (p.in != nullptr)
        fclose(p.in);
    if (p.out != nullptr) {
        r.out = kt::read_all(fileno(p.out));
        fclose(p.out);
    }
    if (p.err != nullptr) {
        r.err = kt::read_all(fileno(p.err));
        fclose(p.err);
    }
    int st = 0;
    if (p.pid > 0 && waitpid(p.pid, &st, 0) == p.pid)
        r.status = kt::code(st);
    p = pproc{-1, nullptr, nullptr, nullptr};
    return r;
}

} // namespace spawntest
