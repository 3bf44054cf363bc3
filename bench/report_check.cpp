// The test suite's check of what every benchmark program reports, two programs in one.
// `report_check --check FILE...` reads Google Benchmark JSON reports and fails unless each is a
// whole report of at least one run, none stopped with an error. Otherwise it is a benchmark
// program like the others (bench_main.h), whose BM_StopsWithError shows that a benchmark's error
// fails the program.

#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench_main.h"

namespace {

void BM_Runs(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(state.iterations());
}
BENCHMARK(BM_Runs);

void BM_StopsWithError(benchmark::State& state) {
  for (auto _ : state) state.SkipWithError("stopped on purpose");
}
BENCHMARK(BM_StopsWithError);

// Why `path` is not a whole report of runs without an error; empty when it is one.
std::string whatIsWrong(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return "cannot be read";
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const nlohmann::json report = nlohmann::json::parse(text, nullptr, false);
  if (report.is_discarded()) return "is not JSON";
  if (!report.is_object() || !report.contains("context")) return "has no context";
  const auto runs = report.find("benchmarks");
  if (runs == report.end() || !runs->is_array() || runs->empty()) return "holds no run";
  for (const nlohmann::json& run : *runs) {
    if (!run.is_object() || !run.contains("name")) return "holds a run without a name";
    if (run.value("error_occurred", false)) return "holds a run that stopped with an error";
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::string_view(argv[1]) != "--check")
    return zembrol::bench::runBenchmarks(argc, argv);
  if (argc < 3) {
    std::cerr << "report_check --check FILE...\n";
    return 2;
  }
  int status = 0;
  for (int i = 2; i < argc; ++i) {
    const std::string wrong = whatIsWrong(argv[i]);
    if (wrong.empty()) continue;
    std::cerr << argv[i] << " " << wrong << "\n";
    status = 1;
  }
  return status;
}
