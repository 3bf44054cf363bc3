#pragma once
// Figures the benchmarks report beside Google Benchmark's own.

#include <algorithm>
#include <cstddef>
#include <vector>

// The middle sample (the mean of the two middle ones for an even count); 0 without samples.
inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}
