#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>
#include <utility>
#include <vector>

// What the library's benchmarks share: registration with the fastest repetition reported beside
// the median, and a main that prepares the keys first and cleans up after the run.
namespace benchmain {

// With repetitions, the fastest one is reported beside the median: on a machine that others
// share, it is the figure least spoiled by their work.
template <typename... Arguments> void Add(const std::string& Name, Arguments&&... Passed)
{
    benchmark::RegisterBenchmark(Name.c_str(), std::forward<Arguments>(Passed)...)
        ->ComputeStatistics("min", [](const std::vector<double>& Values) {
            return *std::min_element(Values.begin(), Values.end());
        });
}

template <typename Prepare, typename Register, typename CleanUp>
int Run(int argc, char** argv, const char* Name, Prepare&& PrepareAll, Register&& RegisterAll,
    CleanUp&& CleanUpAll)
{
    try {
        PrepareAll();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s: %s\n", Name, error.what());
        return 1;
    }
    RegisterAll();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    CleanUpAll();
    return 0;
}

} // namespace benchmain
