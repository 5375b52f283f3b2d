// Every touch the simulated phone saw, from either input path, in arrival order. The
// companion app draws the newest ones into its test picture; tests read them all.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

namespace phonesim {

struct PhoneTouch {
  enum class Source { kHid, kEventMessage };
  enum class Kind { kDown, kMove, kUp };
  Source source;
  Kind kind;
  int finger;    // 0..9 (HID contact id - 1, or the record's finger id)
  int x, y;      // phone screen coordinates as received
  std::chrono::steady_clock::time_point at;  // when the phone decoded it
};

class TouchLog {
 public:
  static constexpr size_t kLimit = 4096;  // the oldest records are dropped beyond this

  void add(const PhoneTouch& touch) {
    std::lock_guard lock(mu_);
    if (touches_.size() >= kLimit) touches_.pop_front();
    touches_.push_back(touch);
    ++total_;
  }
  std::vector<PhoneTouch> all() const {
    std::lock_guard lock(mu_);
    return {touches_.begin(), touches_.end()};
  }
  size_t total() const {  // every touch ever added, also the dropped ones
    std::lock_guard lock(mu_);
    return total_;
  }

 private:
  mutable std::mutex mu_;  // guards touches_ and total_
  std::deque<PhoneTouch> touches_;
  size_t total_ = 0;
};

}  // namespace phonesim
