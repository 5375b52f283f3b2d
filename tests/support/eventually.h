// Waiting for a condition with a deadline, never for a fixed time.
#pragma once

#include <chrono>
#include <thread>

namespace kslink::test {

// Polls pred every millisecond until it holds (true) or timeout_ms has passed (false).
template <typename Pred>
bool eventually(Pred pred, int timeout_ms = 10000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace kslink::test
