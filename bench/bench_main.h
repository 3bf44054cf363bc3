#pragma once
// What every Google Benchmark program's main() shares: the run of the benchmarks the command
// line picks, which fails the program when one of them stops with an error or none ran, and the
// counts of the smoke run (bench_smoke.h), in which a benchmark of a fixed count runs once.

#include <benchmark/benchmark.h>

#include <vector>

#include "bench_smoke.h"

namespace zembrol::bench {

// `count` iterations, or one in a smoke run.
inline benchmark::IterationCount iterations(benchmark::IterationCount count) {
  return smokeRun() ? 1 : count;
}
// A benchmark's own least time and repetitions (which the command line cannot lower), or the
// least there is in a smoke run.
inline double minTime(double seconds) { return smokeRun() ? 0.001 : seconds; }
inline int repetitions(int count) { return smokeRun() ? 1 : count; }

// The console's report, noting whether a benchmark stopped with an error.
class ErrorNotingReporter : public benchmark::ConsoleReporter {
 public:
  ErrorNotingReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) failed = failed || run.error_occurred;
    ConsoleReporter::ReportRuns(runs);
  }
  bool failed = false;
};

// Runs the benchmarks `argv` picks, reported through `reporter` (none: the console's);
// main()'s exit status: 1 when one stopped with an error, an argument was not understood or
// none matched.
inline int runBenchmarks(int argc, char** argv, ErrorNotingReporter* reporter = nullptr) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ErrorNotingReporter console;
  if (!reporter) reporter = &console;
  const std::size_t ran = benchmark::RunSpecifiedBenchmarks(reporter);
  benchmark::Shutdown();
  return reporter->failed || ran == 0 ? 1 : 0;
}

}  // namespace zembrol::bench
