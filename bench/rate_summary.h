// The summary of a throughput benchmark run: per benchmark the median of its repetitions'
// rates, the median of memcpy of the same size in the same run, and the ratio of the two.
// Rates are in decimal units (MB = 10^6 bytes).
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class RateSummary {
 public:
  // Takes the "bytes_per_second" counter of one reported row. Aggregate rows (mean, stddev,
  // cv) are statistics, not rates: only the median aggregate is kept, and it is used only
  // when the single repetitions were not reported.
  void add(const benchmark::BenchmarkReporter::Run& run);
  // The table, one row per benchmark other than BM_Memcpy, in the order they ran.
  std::string table() const;

 private:
  struct Rates {
    benchmark::BenchmarkName name;
    std::vector<double> repetitions;  // bytes per second, one per repetition
    double median_aggregate = 0;
    int64_t aggregated_repetitions = 0;

    size_t count() const;
    double median() const;
  };

  Rates& rates_of(const benchmark::BenchmarkName& name);
  const Rates* memcpy_of(const std::string& size) const;

  std::vector<Rates> all_;
};

// The bytes moved, as a rate in decimal units (SetBytesProcessed would count in 2^10).
void set_bytes_processed(benchmark::State& state, size_t bytes_per_iteration);
// The baseline: memcpy of state.range(0) bytes (register it with the sizes wanted).
void BM_Memcpy(benchmark::State& state);

// Runs the registered benchmarks with `repetitions` repetitions shown as their statistics
// unless the command line says otherwise; prints the console rows as they come and then
// the summary table. `before_table` runs after the last benchmark (to tear down links).
void run_with_summary(int argc, char** argv, int repetitions, void (*before_table)());
