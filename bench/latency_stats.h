// Percentiles of a set of latencies, printed as one row, for the screen benchmarks.
#pragma once

#include <algorithm>
#include <cstdio>
#include <vector>

namespace bench {

// Nearest-rank percentile (q in 0..1) of the values; 0 for none.
inline double percentile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<size_t>(q * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(rank, values.size() - 1)];
}

// "<what>  n=N  p50 x ms  p95 x ms  p99 x ms" (p95 left out when with_p95 is false).
inline void print_latency_row(const char* what, const std::vector<double>& ms, bool with_p95) {
  std::printf("  %-44s n=%4zu  p50 %8.3f ms", what, ms.size(), percentile(ms, 0.50));
  if (with_p95) std::printf("  p95 %8.3f ms", percentile(ms, 0.95));
  std::printf("  p99 %8.3f ms\n", percentile(ms, 0.99));
  std::fflush(stdout);
}

}  // namespace bench
