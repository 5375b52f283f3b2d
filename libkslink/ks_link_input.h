// Touch and key input to the phone: the HID path (contact slots, one HID send thread per
// process) and the event-message path (one 512-byte message per event, coalesced moves).
// The session supplies what input needs through InputEnv; the kl_input_* entry points
// forward to the process's LinkInput.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

namespace kslink {

// The phone screen of the video in use, normalised (see kl_get_video_info).
struct InputScreen {
  uint32_t width = 0, height = 0;  // 0 until the first video message
  uint32_t orientation = 0;        // 0, 90, 180 or 270
};

// What the session gives to input; every call may come from any thread.
class InputEnv {
 public:
  virtual uint32_t capture_mode() = 0;  // as the app reported it; 2 = HID input
  virtual InputScreen screen() = 0;
  virtual bool capture_video() = 0;  // the video in use is type 6: touch messages are type 9
  // Sends one whole link message under the session's send mutex (one time-out allowed);
  // 0 or the transfer result.
  virtual int send_block(std::span<const uint8_t, 512> block) = 0;

 protected:
  ~InputEnv() = default;
};

enum class InputKey { kHome = 0, kBack = 1, kMenu = 2 };

class LinkInput {
 public:
  explicit LinkInput(InputEnv* env = nullptr);
  ~LinkInput();  // shutdown()
  LinkInput(const LinkInput&) = delete;
  LinkInput& operator=(const LinkInput&) = delete;

  void attach(InputEnv* env);  // before the first session; the env outlives this object
  void session_start();        // input ready; starts the move thread
  // Input not ready; stops and joins the move thread; HID set-up pending again. Not from
  // inside InputEnv::send_block, nor while holding what send_block waits for.
  void session_end();
  // session_end(), then stops and joins the HID send thread; idempotent.
  void shutdown();

  // HID set-up for a screen of that size (1..65535 each); 0 or -1. The first success while
  // set-up is pending starts the HID send thread and clears the pending flag.
  int hid_device_init(int width, int height);
  bool hid_init_pending() const;

  // 0, or -1 when input is not ready (or the event could not be placed).
  int touch_press(int x, int y, int pointers, int finger);
  int touch_move(int x, int y, int pointers, int finger);
  int touch_release(int x, int y, int pointers, int finger);
  int key(InputKey key, int press);

 private:
  struct Impl;
  const std::unique_ptr<Impl> impl_;
};

// The process's input object (lives as long as the process).
LinkInput& link_input();

}  // namespace kslink
