// Runs under the fault-injecting host: which seeds run, and a bound on each run's time.
// KSLINK_FAULT_SEED=S runs seed S alone (to reproduce a failure); KSLINK_FAULT_SEEDS=N
// runs seeds 1..N instead of a suite's default count.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace faultrun {

inline std::vector<uint64_t> seeds(int default_count) {
  if (const char* one = std::getenv("KSLINK_FAULT_SEED")) return {std::strtoull(one, nullptr, 10)};
  int count = default_count;
  if (const char* n = std::getenv("KSLINK_FAULT_SEEDS")) count = std::atoi(n);
  std::vector<uint64_t> out;
  for (int i = 1; i <= count; ++i) out.push_back(static_cast<uint64_t>(i));
  return out;
}

inline std::string reproduce(const char* suite, uint64_t seed) {
  return std::string(suite) + " seed " + std::to_string(seed) +
         " (KSLINK_FAULT_SEED=" + std::to_string(seed) + " --gtest_filter=*" + suite + "*)";
}

// Runs body on a thread of its own. A run past the deadline cannot be cleaned up (its
// threads still hold the link): the seed is printed and the program ends.
inline void bounded(const std::string& what, int deadline_ms, const std::function<void()>& body) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread runner([&] {
    body();
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  });
  {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, std::chrono::milliseconds(deadline_ms), [&] { return done; })) {
      std::fprintf(stderr, "HUNG: %s did not end within %d ms\n", what.c_str(), deadline_ms);
      std::fflush(stderr);
      std::abort();
    }
  }
  runner.join();
}

}  // namespace faultrun
