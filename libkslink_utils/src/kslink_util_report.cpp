// The record of reports already printed, so that each is printed once per process.
#include "libkslink_utils/src/kslink_util_report.h"

#include <mutex>
#include <set>
#include <string>

namespace kslink::utils {

bool first_report(const std::string& key) {
  static std::mutex mutex;  // guards printed
  static std::set<std::string> printed;
  std::lock_guard<std::mutex> lock(mutex);
  try {
    return printed.insert(key).second;
  } catch (...) {
    return false;  // out of memory: rather silent than repeating
  }
}

}  // namespace kslink::utils
