// An error message to standard error on a file: emsg against fprintf on the
// same unbuffered stream.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "harness.h"
#include "kavrel.h"

namespace {

// Standard error goes to a scratch file for one run and comes back after.
class ErrToFile {
public:
    explicit ErrToFile(benchmark::State &state)
    {
        fflush(stderr);
        saved_ = dup(2);
        int fd = open(kb::scratch_path("kb.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (saved_ < 0 || fd < 0 || dup2(fd, 2) != 2)
            state.SkipWithError("cannot put standard error on a file");
        if (fd >= 0)
            close(fd);
    }
    ~ErrToFile()
    {
        fflush(stderr);
        if (saved_ >= 0) {
            dup2(saved_, 2);
            close(saved_);
        }
    }
    ErrToFile(const ErrToFile &) = delete;
    ErrToFile &operator=(const ErrToFile &) = delete;

private:
    int saved_;
};

std::vector<kb::Contestant> messages(benchmark::State &state)
{
    auto redirect = std::make_shared<ErrToFile>(state);
    if (state.error_occurred())
        return {};
    auto i = std::make_shared<int>(0);
    return {
        {"ours",
         [redirect, i] {
             emsg("request %d from %s failed: %s", ++*i, "client", "timed out");
             return true;
         }},
        {"fprintf",
         [redirect, i] {
             return fprintf(stderr, "request %d from %s failed: %s\n", ++*i, "client",
                            "timed out") > 0;
         }},
    };
}

} // namespace

namespace kb {

void register_msg()
{
    contest("emsg", messages)->MinTime(0.5);
    compare("emsg to a file, vs fprintf(stderr)", "emsg/ours", "emsg/fprintf", 1.6);
}

} // namespace kb
