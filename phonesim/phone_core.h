// The state of one simulated phone that its USB models, its companion app and the Phone
// object share. Plain data behind one mutex; the threads live in PhoneImpl.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "phonesim/assistant_frame.h"
#include "phonesim/audio_source.h"
#include "phonesim/hid_devices.h"
#include "phonesim/key_log.h"
#include "phonesim/phone.h"
#include "phonesim/touch_log.h"
#include "phonesim/wire.h"

namespace phonesim {

// Each record list keeps the newest entries only; older ones are dropped.
constexpr size_t kMaxRecords = 4096;
constexpr size_t kMaxControlRecords = 65536;
constexpr size_t kMaxAssistantRecords = 1024;  // frames may be large: fewer are kept

struct PhoneCore {
  explicit PhoneCore(PhoneConfig c) : config(std::move(c)) {}

  const PhoneConfig config;
  // Whether a capture server runs on the phone; set before any thread starts.
  std::function<bool()> capture_server_running;
  // Writes the app's helper programs into its folder (the copy path); set likewise.
  std::function<void(const std::string&)> unpack_app_assets;

  mutable std::mutex mu;       // guards every field below
  std::condition_variable cv;  // state, session, switch request and app records changed

  PhoneState state = PhoneState::kUnplugged;
  // Bumped by every plug, unplug and vanish: a USB model or thread of an older session
  // acts on nothing.
  uint64_t session = 0;
  bool switch_requested = false;  // request 53 seen in normal mode, not yet served
  bool vanish_on_start_accessory = false;
  int vanish_after_reenumerate_ms = -1;
  int control_delay_ms = 0;  // requests 51..58 are answered after this long; -1: never
  bool app_reading = true;   // false: the companion app leaves the OUT endpoint unread

  // What the head unit asked for; the identification strings and the audio request
  // belong to the current connection and are cleared by plug().
  std::deque<usb::ControlRecord> requests;  // requests 51..58 of all sessions
  std::array<std::string, 6> identification;
  bool audio_requested = false;

  // What the companion app received.
  bool app_running = false;
  std::string app_package;  // the installed variant that runs (empty: the built-in app)
  uint32_t app_capture_mode = config.capture_mode;  // what the running variant reports
  std::deque<std::vector<uint8_t>> app_data;
  size_t app_data_total = 0;  // every payload ever received, also the dropped ones
  std::deque<wire::Block> control_blocks;
  std::deque<wire::Block> other_blocks;
  size_t rejected_blocks = 0;

  // Touches decoded from HID reports and event messages (its own lock).
  TouchLog touches;
  // HID devices the head unit declared, with their decoded keys and contacts.
  HidDevices hid;

  // Companion app, second version: knobs, mirroring state and records.
  std::array<Answer, wire::kLastCommand + 1> answers = {};  // by command; all kRight
  bool heartbeat_answers = true;
  bool silent = false;
  uint32_t capture_mode = config.capture_mode;  // of the last app status "started"
  struct Video {
    bool on = false;      // the head unit asked for mirroring (or a test started it)
    bool paused = false;  // play status 0
    // Started by the screen description in capture mode 0 or 1: frames only while the
    // phone's capture server runs.
    bool needs_server = false;
    uint32_t orientation = 0;
    unsigned fps = 30;
    unsigned oversized_left = 0;
    uint64_t unplug_at = 0;  // frames_sent at which the phone leaves the bus; 0: never
    uint64_t frames_sent = 0;
  } video{.orientation = config.video.orientation, .fps = config.video.fps};
  // Set by the app when it wants the phone off the bus; served by the phone's supervisor.
  bool vanish_requested = false;
  std::deque<wire::EventMessage> event_messages;
  size_t event_messages_total = 0;
  std::deque<wire::Block> sent_control;
  // The sound on the audio streaming interface (accessory mode with audio).
  AudioSource audio{config.audio};
  KeyLog keys;  // its own lock

  // Companion app, fifth version: the assistant frames it decoded (newest
  // kMaxAssistantRecords) and the stretches of assistant data it dropped as no frame.
  std::deque<assistant::Frame> assistant_frames;
  size_t assistant_dropped = 0;
};

// Appends to a bounded record list, dropping the oldest entry when full.
template <typename T>
void push_bounded(std::deque<T>& list, T value, size_t limit = kMaxRecords) {
  if (list.size() >= limit) list.pop_front();
  list.push_back(std::move(value));
}

// Waits until pred() holds under the core's lock, at most timeout_ms; false on timeout.
template <typename Pred>
bool wait_core(PhoneCore& core, int timeout_ms, Pred pred) {
  std::unique_lock lock(core.mu);
  return core.cv.wait_for(lock, std::chrono::milliseconds(std::max(timeout_ms, 0)), pred);
}

}  // namespace phonesim
