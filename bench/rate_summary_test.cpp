// The benchmark summary: medians of repetitions against memcpy of the same run, never an
// aggregate statistic taken for a rate.
#include "bench/rate_summary.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using BenchRun = benchmark::BenchmarkReporter::Run;

BenchRun row(const char* function, const char* args, double bytes_per_second,
             const char* aggregate = nullptr, int64_t repetitions = 0) {
  BenchRun run;
  run.run_name.function_name = function;
  run.run_name.args = args;
  if (aggregate != nullptr) {
    run.run_type = BenchRun::RT_Aggregate;
    run.aggregate_name = aggregate;
    run.repetitions = repetitions;
  }
  run.counters["bytes_per_second"] = benchmark::Counter(bytes_per_second);
  return run;
}

// The table's rows without its legend: benchmark, reps, median, memcpy, ratio.
std::vector<std::string> rows_of(const std::string& table) {
  std::vector<std::string> rows;
  std::istringstream in(table);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("BM_", 0) == 0) {
      std::istringstream words(line);
      std::string word, joined;
      while (words >> word) joined += (joined.empty() ? "" : " ") + word;
      rows.push_back(joined);
    }
  }
  return rows;
}

TEST(RateSummary, MedianOfRepetitionsAgainstMemcpyOfTheSameSize) {
  RateSummary summary;
  // Three repetitions, then the aggregates the library adds: none of these is a rate.
  for (double rate : {100e6, 300e6, 200e6}) summary.add(row("BM_Memcpy", "4096", rate));
  summary.add(row("BM_Memcpy", "4096", 200e6, "mean", 3));
  summary.add(row("BM_Memcpy", "4096", 100e6, "stddev", 3));
  summary.add(row("BM_Memcpy", "4096", 0.5, "cv", 3));
  for (double rate : {4e6, 1e6, 3e6, 2e6}) summary.add(row("BM_AppData", "4096/0", rate));
  summary.add(row("BM_AppData", "4096/0", 1.3e6, "stddev", 4));
  // Only aggregates were reported (the display shows them alone): the median aggregate.
  summary.add(row("BM_Memcpy", "512", 50e6, "median", 5));
  summary.add(row("BM_Blocks", "1", 1e6, "mean", 5));
  summary.add(row("BM_Blocks", "1", 0.5e6, "median", 5));
  // No memcpy of this size in the run.
  summary.add(row("BM_AppData", "65536/1", 7e6));
  BenchRun failed = row("BM_AppData", "65536/1", 1e12);
  failed.error_occurred = true;
  summary.add(failed);

  const std::string table = summary.table();
  EXPECT_NE(table.find("MB = 10^6 bytes"), std::string::npos) << table;
  const std::vector<std::string> expected = {
      "BM_AppData/4096/0 4 2.5 200.0 0.0125",
      "BM_Blocks/1 5 0.5 50.0 0.01",
      "BM_AppData/65536/1 1 7.0 - -",
  };
  EXPECT_EQ(rows_of(table), expected) << table;
}

}  // namespace
