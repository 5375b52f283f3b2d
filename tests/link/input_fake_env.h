// A stand-in for the session as input sees it: a capture mode, a screen and a recording
// send_block whose sends can be held at a gate.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "libkslink/ks_link_input.h"

namespace inputtest {

using Block = std::array<uint8_t, 512>;

// Answers the input code's questions about mode, screen and capture from values the test sets, and
// keeps a copy of each block handed to it. A send passes three points: it counts itself as
// started, waits at the gate, then records its block and returns the set result. A test can
// therefore close the gate, use wait_started to know that a send is under way, act, open the gate
// and use wait_blocks to see what went out. One mutex and one condition variable serve the sending
// thread and the test thread.
class FakeInputEnv : public kslink::InputEnv {
 public:
  void set(uint32_t mode, kslink::InputScreen screen, bool capture = false) {
    std::lock_guard lock(mu_);
    mode_ = mode;
    screen_ = screen;
    capture_ = capture;
  }
  void set_result(int result) {
    std::lock_guard lock(mu_);
    result_ = result;
  }
  void set_gate(bool open) {
    std::lock_guard lock(mu_);
    gate_open_ = open;
    cv_.notify_all();
  }

  uint32_t capture_mode() override {
    std::lock_guard lock(mu_);
    return mode_;
  }
  kslink::InputScreen screen() override {
    std::lock_guard lock(mu_);
    return screen_;
  }
  bool capture_video() override {
    std::lock_guard lock(mu_);
    return capture_;
  }
  int send_block(std::span<const uint8_t, 512> block) override {
    std::unique_lock lock(mu_);
    ++started_;
    cv_.notify_all();
    // The wait releases the mutex, so the mode and screen can still be read or changed during a
    // held send. Its result is ignored: a gate left closed delays the send by 10 seconds, after
    // which the block is recorded all the same.
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return gate_open_; });
    Block copy;
    std::copy(block.begin(), block.end(), copy.begin());
    blocks_.push_back(copy);
    cv_.notify_all();
    // Read after the gate, so a result set while the send is held still counts. The block is
    // recorded even when this reports a failure.
    return result_;
  }

  std::vector<Block> blocks() {
    std::lock_guard lock(mu_);
    return blocks_;
  }
  bool wait_blocks(size_t n, int timeout_ms = 5000) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                        [&] { return blocks_.size() >= n; });
  }
  bool wait_started(size_t n, int timeout_ms = 5000) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return started_ >= n; });
  }
  // Mode, gate and result stay as they are. A send held at the gate during this call still adds
  // its block later, without being counted in started_.
  void clear() {
    std::lock_guard lock(mu_);
    blocks_.clear();
    started_ = 0;
  }

 private:
  std::mutex mu_;  // guards every field below
  std::condition_variable cv_;
  uint32_t mode_ = 0;
  kslink::InputScreen screen_{1080, 1920, 0};
  bool capture_ = false;
  int result_ = 0;
  bool gate_open_ = true;
  size_t started_ = 0;
  std::vector<Block> blocks_;
};

inline uint32_t be32(const Block& b, size_t at) {
  // Each byte is widened before its shift, since a byte of 0x80 or more shifted by 24 as a plain
  // int would run into the sign bit.
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) |
         b[at + 3];
}
inline uint16_t be16(const Block& b, size_t at) {
  return static_cast<uint16_t>((b[at] << 8) | b[at + 1]);
}

// The one record of a touch message: type, value 1..4.
struct Record {
  uint16_t type, v1, v2, v3, v4;
  bool operator==(const Record&) const = default;
};
inline Record record_of(const Block& b) {
  return {be16(b, 66), be16(b, 68), be16(b, 70), be16(b, 72), be16(b, 74)};
}

}  // namespace inputtest
