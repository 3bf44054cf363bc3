#pragma once
// The smoke run of the test suite (ZEMBROL_BENCH_SMOKE set, bench/smoke.sh): every benchmark
// program runs for a moment on the smallest input, so that the suite sees a benchmark that no
// longer works; it says nothing about speed.

#include <cstdlib>

namespace zembrol::bench {

inline bool smokeRun() {
  const char* smoke = std::getenv("ZEMBROL_BENCH_SMOKE");
  return smoke && *smoke && *smoke != '0';
}

}  // namespace zembrol::bench
