// Waiting for a condition with a deadline, never for a fixed time.
#pragma once

#include <chrono>
#include <thread>

namespace e2e {

template <typename Pred>
bool wait_for(Pred pred, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace e2e
