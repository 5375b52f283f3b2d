// The summary table of a throughput benchmark run.
#include "bench/rate_summary.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

// The bytes copied by the memcpy run to compare with: the first argument of an app-data
// run ("4096/0" -> "4096"), 512 for the block runs.
std::string baseline_size(const benchmark::BenchmarkName& name) {
  if (name.function_name == "BM_Blocks") return "512";
  // Without a '/' the whole text is kept, since find returns npos. memcpy_of() compares the result
  // as text, so it must be spelled like the args of the BM_Memcpy row.
  return name.args.substr(0, name.args.find('/'));
}

template <typename... Args>
void append(std::string& out, const char* format, Args... args) {
  char line[256];
  // A piece longer than 255 characters is cut here, its newline included.
  std::snprintf(line, sizeof line, format, args...);
  out += line;
}

}  // namespace

size_t RateSummary::Rates::count() const {
  // Single repetitions win over the aggregate, the same choice as in median(), so the reps column
  // counts the values behind the median printed beside it.
  return repetitions.empty() ? static_cast<size_t>(aggregated_repetitions) : repetitions.size();
}

double RateSummary::Rates::median() const {
  if (repetitions.empty()) return median_aggregate;
  std::vector<double> sorted = repetitions;
  std::sort(sorted.begin(), sorted.end());
  const size_t mid = sorted.size() / 2;
  // Rates 4e6, 1e6, 3e6, 2e6 sort to 1e6 ... 4e6 with mid = 2, giving (2e6 + 3e6) / 2 = 2.5e6;
  // with three rates mid = 1 is the middle one.
  return sorted.size() % 2 == 1 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

void RateSummary::add(const benchmark::BenchmarkReporter::Run& run) {
  const auto rate = run.counters.find("bytes_per_second");
  // Failed runs and rows without a rate must leave before rates_of(), which would add an entry,
  // and so a table row, for them.
  if (run.error_occurred || rate == run.counters.end()) return;
  Rates& rates = rates_of(run.run_name);
  if (run.run_type == benchmark::BenchmarkReporter::Run::RT_Iteration) {
    rates.repetitions.push_back(rate->second.value);
  } else if (run.aggregate_name == "median") {
    rates.median_aggregate = rate->second.value;
    rates.aggregated_repetitions = run.repetitions;
  }
}

std::string RateSummary::table() const {
  std::string out =
      "\nMedian rates in MB/s (MB = 10^6 bytes); ratio = rate / memcpy rate of the same\n"
      "size in this run. BM_AppData/<bytes>/<timing model>, BM_Blocks/<timing model>\n"
      "(512-byte blocks).\n";
  append(out, "%-32s %5s %14s %14s %10s\n", "benchmark", "reps", "median MB/s", "memcpy MB/s",
         "ratio");
  for (const Rates& rates : all_) {
    if (rates.name.function_name == "BM_Memcpy") continue;
    const double rate = rates.median();
    const Rates* base = memcpy_of(baseline_size(rates.name));
    const double base_rate = base != nullptr ? base->median() : 0.0;
    append(out, "%-32s %5zu %14.1f ", rates.name.str().c_str(), rates.count(), rate / 1e6);
    // Zero gets dashes too: median() returns 0 when memcpy reported neither repetitions nor a
    // median row, and the ratio would divide by it. With both present, 2.5e6 / 200e6 prints
    // 0.0125.
    if (base_rate > 0) {
      append(out, "%14.1f %10.3g\n", base_rate / 1e6, rate / base_rate);
    } else {
      append(out, "%14s %10s\n", "-", "-");  // memcpy of this size did not run
    }
  }
  return out;
}

RateSummary::Rates& RateSummary::rates_of(const benchmark::BenchmarkName& name) {
  const std::string key = name.str();
  for (Rates& rates : all_) {
    if (rates.name.str() == key) return rates;
  }
  // Growing the vector may move its entries, so a reference from an earlier call must not be kept
  // across this one. New names go to the end, which gives the table its order.
  all_.push_back(Rates{name, {}, 0, 0});
  return all_.back();
}

const RateSummary::Rates* RateSummary::memcpy_of(const std::string& size) const {
  for (const Rates& rates : all_) {
    if (rates.name.function_name == "BM_Memcpy" && rates.name.args == size) return &rates;
  }
  return nullptr;
}

void set_bytes_processed(benchmark::State& state, size_t bytes_per_iteration) {
  // kIsRate makes the library divide the total by the measured time. Call this after the loop,
  // when iterations() is the full count, and keep the name the same as in RateSummary::add().
  state.counters["bytes_per_second"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * static_cast<double>(bytes_per_iteration),
      benchmark::Counter::kIsRate, benchmark::Counter::kIs1000);
}

void BM_Memcpy(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> src(size, 1), dst(size);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), size);
    // Nothing reads dst, so without these two calls the compiler could drop the copy.
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  set_bytes_processed(state, size);
}

namespace {
// Prints the console rows as they come and keeps the rates for the summary table.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) summary_.add(run);
  }
  const RateSummary& summary() const { return summary_; }

 private:
  RateSummary summary_;
};
}  // namespace

void run_with_summary(int argc, char** argv, int repetitions, void (*before_table)()) {
  std::vector<char*> args(argv, argv + argc);
  const auto given = [&](std::string_view flag) {
    return std::any_of(args.begin(), args.end(),
                       [&](const char* arg) { return std::string_view(arg).rfind(flag, 0) == 0; });
  };
  // args receives pointers into this string and the next, so both must outlive Initialize.
  std::string repetitions_flag = "--benchmark_repetitions=" + std::to_string(repetitions);
  // With aggregates alone displayed, the reporter sees no single repetitions and the table uses
  // the median row.
  std::string aggregates_only = "--benchmark_display_aggregates_only=true";
  if (!given("--benchmark_repetitions")) args.push_back(repetitions_flag.data());
  if (!given("--benchmark_display_aggregates_only")) args.push_back(aggregates_only.data());
  int arg_count = static_cast<int>(args.size());
  benchmark::Initialize(&arg_count, args.data());
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (before_table != nullptr) before_table();
  std::fputs(reporter.summary().table().c_str(), stdout);
  std::fflush(stdout);
}
