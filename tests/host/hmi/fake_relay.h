// The assistant relay as the HMI bridge sees it, recording every frame it is given with
// its fields printed, so that tests can wait for frames and read them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "host/assistant/assistant_ports.h"
#include "host/assistant/typed_value.h"

namespace host::hmi::test {

struct RecordedFrame {
  bool to_phone = false;
  std::string module;
  std::string command;
  std::vector<std::string> fields;  // each typed value's JSON text; "null" for a null value
};

class FakeRelay final : public AssistantRelayPort {
 public:
  void send_to_client(std::string_view module, std::string_view command) override {
    record({false, std::string(module), std::string(command), {}});
  }
  void send_to_phone(std::string_view module, std::string_view command,
                     std::vector<cJSON*> values) override {
    RecordedFrame frame{true, std::string(module), std::string(command), {}};
    for (cJSON* value : values) {
      char* text = value != nullptr ? print_typed(value) : nullptr;
      frame.fields.push_back(text != nullptr ? text : "null");
      cJSON_free(text);
      cJSON_Delete(value);
    }
    record(std::move(frame));
  }
  void reset_phone_data_event() override {
    std::lock_guard<std::mutex> lock(mu_);
    ++data_event_resets_;
  }

  // Waits until at least count frames were recorded (false after the deadline).
  bool wait_for_frames(size_t count, int timeout_ms = 5000) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                        [&] { return frames_.size() >= count; });
  }
  std::vector<RecordedFrame> frames() const {
    std::lock_guard<std::mutex> lock(mu_);
    return frames_;
  }
  // The frames with that command, in order.
  std::vector<RecordedFrame> frames(std::string_view command) const {
    std::vector<RecordedFrame> found;
    for (const RecordedFrame& f : frames()) {
      if (f.command == command) found.push_back(f);
    }
    return found;
  }
  int data_event_resets() const {
    std::lock_guard<std::mutex> lock(mu_);
    return data_event_resets_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mu_);
    frames_.clear();
  }

 private:
  void record(RecordedFrame frame) {
    std::lock_guard<std::mutex> lock(mu_);
    frames_.push_back(std::move(frame));
    cv_.notify_all();
  }

  mutable std::mutex mu_;  // guards frames_ and data_event_resets_
  std::condition_variable cv_;
  std::vector<RecordedFrame> frames_;
  int data_event_resets_ = 0;
};

}  // namespace host::hmi::test
