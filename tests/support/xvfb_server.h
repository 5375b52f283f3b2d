// An X server of its own for a test: Xvfb on a display number it picks itself (-displayfd),
// killed and reaped when the object goes. Tests never use a DISPLAY that happens to be set.
#pragma once

#include <sys/types.h>

#include <string>

namespace kslink::test {

class XvfbServer {
 public:
  // Starts Xvfb with one screen of that size (24 bits) and waits up to timeout_ms for it to
  // announce its display number.
  explicit XvfbServer(int width = 800, int height = 480, int timeout_ms = 15000);
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  bool running() const { return !display_name_.empty(); }
  // ":N" once running.
  const std::string& display_name() const { return display_name_; }
  // Why it is not running.
  const std::string& error() const { return error_; }
  // Ends the server now (to test a connection that breaks); the destructor does it too.
  void kill();

 private:
  pid_t pid_ = -1;
  std::string display_name_;
  std::string error_;
};

}  // namespace kslink::test

// Skips the calling test (with the reason) when its X server did not start.
#define KSLINK_REQUIRE_XVFB(server)                                           \
  do {                                                                        \
    if (!(server).running()) GTEST_SKIP() << "no Xvfb: " << (server).error(); \
  } while (0)
