// kavrel_bench: every case runs our function and the C library's peer in the
// same run and ends with a table of their ratios. The usual Google Benchmark
// options apply (--benchmark_filter=fscanrow, ...).
#include <unistd.h>

#include <cstdio>
#include <exception>

#include "harness.h"

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    int status = 0;
    try {
        kb::make_scratch();
        kb::register_scan();
        kb::register_spawn();
        kb::register_files();
        kb::register_io();
        kb::register_msg();
        kb::register_growth();
        kb::RatioReporter reporter(isatty(1) ? benchmark::ConsoleReporter::OO_ColorTabular
                                             : benchmark::ConsoleReporter::OO_Tabular);
        benchmark::RunSpecifiedBenchmarks(&reporter);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "kavrel_bench: %s\n", e.what());
        status = 1;
    }
    kb::remove_scratch();
    benchmark::Shutdown();
    return status;
}
