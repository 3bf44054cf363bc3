#pragma once
// What every Google Benchmark program's main() shares: the run of the benchmarks the command
// line picks, which fails the program when one of them stops with an error or none ran, and the
// counts of the smoke run (bench_smoke.h), in which a benchmark of a fixed count runs once.

#include <benchmark/benchmark.h>

#include <functional>
#include <memory>
#include <utility>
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

// The report the library's own flags ask for (--benchmark_format for the display; a file
// report for --benchmark_out is the library's own), noting whether a benchmark stopped with an
// error and showing each run to `onRun`. Made once the flags are read.
class ErrorNotingReporter : public benchmark::BenchmarkReporter {
 public:
  explicit ErrorNotingReporter(std::function<void(const Run&)> onRun)
      : m_shown(benchmark::CreateDefaultDisplayReporter()), m_onRun(std::move(onRun)) {}
  bool ReportContext(const Context& context) override { return m_shown->ReportContext(context); }
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      failed = failed || run.error_occurred;
      if (m_onRun) m_onRun(run);
    }
    m_shown->ReportRuns(runs);
  }
  void Finalize() override { m_shown->Finalize(); }
  bool failed = false;

 private:
  std::unique_ptr<benchmark::BenchmarkReporter> m_shown;
  std::function<void(const Run&)> m_onRun;
};

// Runs the benchmarks `argv` picks, each run also shown to `onRun`; main()'s exit status: 1 when
// one stopped with an error, an argument was not understood or none matched. Figures of a
// program's own go to stderr, so that stdout holds only the library's report.
inline int runBenchmarks(int argc, char** argv,
                         std::function<void(const benchmark::BenchmarkReporter::Run&)> onRun = {}) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ErrorNotingReporter reporter(std::move(onRun));
  const std::size_t ran = benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return reporter.failed || ran == 0 ? 1 : 0;
}

}  // namespace zembrol::bench
