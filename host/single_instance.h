// The single-instance lock "QivMainProcess": flock on <runtime dir>/locks/QivMainProcess,
// released by the kernel when the process ends however it ends.
#pragma once

#include <string>

namespace host {

class SingleInstance {
 public:
  enum Result { kAcquired, kHeldByAnother, kFailed };

  SingleInstance() = default;
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Takes the lock named name; on kFailed *error says why.
  Result acquire(const std::string& name, std::string* error);

 private:
  int fd_ = -1;
};

}  // namespace host
