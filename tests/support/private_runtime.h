// A private runtime folder (and so private named events, locks and sockets) for one test:
// KSLINK_RUNTIME_DIR points at a fresh folder until the object goes.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace kslink::test {

class PrivateRuntime {
 public:
  PrivateRuntime() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kslink-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) dir_ = pattern;
    setenv("KSLINK_RUNTIME_DIR", (dir_ + "/runtime").c_str(), 1);
    setenv("KSLINK_STATE_DIR", (dir_ + "/state").c_str(), 1);
  }
  ~PrivateRuntime() {
    unsetenv("KSLINK_RUNTIME_DIR");
    unsetenv("KSLINK_STATE_DIR");
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  PrivateRuntime(const PrivateRuntime&) = delete;
  PrivateRuntime& operator=(const PrivateRuntime&) = delete;

  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

}  // namespace kslink::test
