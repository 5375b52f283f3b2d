// A bounded, thread-safe list of what the simulated phone saw, in arrival order: the
// newest kLimit records are kept, the total counts every record ever added.
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <mutex>
#include <vector>

namespace phonesim {

template <typename Record>
class RecordLog {
 public:
  static constexpr size_t kLimit = 4096;  // the oldest records are dropped beyond this

  void add(const Record& record) {
    std::lock_guard lock(mu_);
    if (records_.size() >= kLimit) records_.pop_front();
    records_.push_back(record);
    ++total_;
  }
  std::vector<Record> all() const {
    std::lock_guard lock(mu_);
    return {records_.begin(), records_.end()};
  }
  // The newest n records, oldest first.
  std::vector<Record> newest(size_t n) const {
    std::lock_guard lock(mu_);
    return {records_.end() - static_cast<std::ptrdiff_t>(std::min(n, records_.size())),
            records_.end()};
  }
  size_t total() const {  // every record ever added, also the dropped ones
    std::lock_guard lock(mu_);
    return total_;
  }

 private:
  mutable std::mutex mu_;  // guards records_ and total_
  std::deque<Record> records_;
  size_t total_ = 0;
};

}  // namespace phonesim
