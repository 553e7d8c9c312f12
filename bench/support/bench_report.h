#pragma once
// One line per figure, which bench/run.sh gathers into one table:
//   BENCH|<name>|<figure>|<baseline>|<ratio>|<target>
#include <chrono>
#include <cstdio>

namespace qor_bench {

// Seconds taken by `runs` calls of fn.
template <typename Fn>
double TimeRuns(int runs, Fn&& fn) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < runs; ++i) fn();
    std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    return elapsed.count();
}

// figure and baseline in the same unit; ratio = figure / baseline.
inline void Report(const char* name, double figure, double baseline, const char* unit,
                   const char* target) {
    std::printf("BENCH|%s|%.4g %s|%.4g %s|%.2f|%s\n", name, figure, unit, baseline, unit,
                baseline > 0 ? figure / baseline : 0.0, target);
    std::fflush(stdout);
}

}  // namespace qor_bench
