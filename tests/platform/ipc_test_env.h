// Gives a test its own namespace, root and runtime folder, so that tests running in
// parallel never share a queue, a memory object or a process name. Restores the
// environment afterwards and removes the folder; the test removes its own objects.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "tests/utils/temp_dir.h"

namespace kslink::test {

class IpcTestEnv {
 public:
  IpcTestEnv() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info != nullptr ? info->name() : "test";
    name = name.substr(0, 40) + "_" + std::to_string(::getpid());
    set("KSLINK_NAMESPACE", name);
    set("KSLINK_ROOT", dir_.file("root"));
    set("KSLINK_RUNTIME_DIR", dir_.file("run"));
    namespace_ = name;
  }
  ~IpcTestEnv() {
    for (const auto& [key, value] : saved_) {
      if (value) {
        ::setenv(key.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(key.c_str());
      }
    }
  }
  IpcTestEnv(const IpcTestEnv&) = delete;
  IpcTestEnv& operator=(const IpcTestEnv&) = delete;

  const std::string& ns() const { return namespace_; }
  // A path in the test's private folder.
  std::string file(const std::string& name) const { return dir_.file(name); }
  // Sets a variable for the rest of the test.
  void set(const std::string& key, const std::string& value) {
    if (saved_.count(key) == 0) {
      const char* old = std::getenv(key.c_str());
      saved_[key] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
    }
    ::setenv(key.c_str(), value.c_str(), 1);
  }

 private:
  TempDir dir_;
  std::string namespace_;
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace kslink::test
