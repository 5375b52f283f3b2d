// Touch and key input to the phone. With HID input (capture mode 2) touches go into the
// touch screen's report, which the HID send thread sends; keys go out at once as the key
// device's report. Otherwise every event is one 512-byte link message, sent at once,
// except moves: at most one is pending, and the move thread sends it.
#include "libkslink/ks_link_input.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "libaoa/usb_aoa.h"
#include "libkslink/ks_link_input_report.h"
#include "libkslink/ks_link_log.h"

#define HID_LOG_D(...) KSLINK_LOG_AT(KSLINK_LOG_LEVEL_DEBUG, "hid", __VA_ARGS__)
#define HID_LOG_E(...) KSLINK_LOG_AT(KSLINK_LOG_LEVEL_ERROR, "hid", __VA_ARGS__)

namespace kslink {

namespace {

constexpr uint32_t kCaptureModeHid = 2;
constexpr uint32_t kCaptureModeCopy = 1;
// Longest an entry point waits for a report holding an unsent press or lift to go out
// before it overwrites the entry anyway: two bounded control transfers.
constexpr auto kChangeSendWait = std::chrono::milliseconds(2 * AOA_CONTROL_TIMEOUT_MS + 500);

constexpr EventType kKeyEvents[] = {kEventHome, kEventBack, kEventMenu};

}  // namespace

struct LinkInput::Impl {
  struct Move {
    EventRecord record;
    bool pending = false;
    bool stop = false;
  };

  std::atomic<InputEnv*> env{nullptr};
  std::atomic<bool> ready{false};
  std::atomic<bool> hid_init_pending{true};

  std::mutex lifecycle_mu;  // guards move_thread and hid_thread (start, stop, join)
  std::thread move_thread;
  std::thread hid_thread;

  std::mutex input_mu;  // serialises the entry points

  std::mutex report_mu;               // guards contacts, report_pending, hid_running, hid_stop
  std::condition_variable report_cv;  // a report became pending, one was sent, or stop
  HidContacts contacts;
  bool report_pending = false;
  bool hid_running = false;
  bool hid_stop = false;

  std::mutex event_mu;  // guards message; held across its send (taken before move_mu)
  EventMessage message;

  std::mutex move_mu;               // guards move
  std::condition_variable move_cv;  // a move became pending, or stop
  Move move;

  // --- HID path ---

  int hid_touch(int state, int finger, Point16 p) {
    HID_LOG_D("send_control_event start\n");
    std::unique_lock lock(report_mu);
    // A press or lift that no report has carried yet is not overwritten by the opposite
    // change (a quick tap, or the next contact taking a freed entry): the phone would miss
    // it. Such a change waits for the report in flight; a move may replace a move.
    if (contacts.hides_change(finger, state)) {
      report_cv.wait_for(lock, kChangeSendWait, [&] {
        return !report_pending || !hid_running || hid_stop ||
               !contacts.hides_change(finger, state);
      });
    }
    if (contacts.place(state, finger, p.x, p.y) != 0) {
      HID_LOG_E("send_control_event error\n");
      return -1;
    }
    HID_LOG_D("processTouchEvent :[contect_stats:%d][contect_id:%d] [x:%d, y:%d]\n", state,
              finger + 1, p.x, p.y);
    report_pending = true;
    lock.unlock();
    report_cv.notify_all();
    return 0;
  }

  void hid_send_loop() {
    HID_LOG_D("start send_event thread gHidSendEventThread=%d\n", 1);
    std::unique_lock lock(report_mu);
    while (true) {
      if (!report_pending && !hid_stop) HID_LOG_D("send_control_event !\n");
      report_cv.wait(lock, [&] { return report_pending || hid_stop; });
      if (hid_stop) break;
      const auto report = contacts.report();
      int r = if_aoa_send_hid_event(AOA_HID_TOUCH_ID, report.data(), AOA_HID_TOUCH_REPORT_LEN);
      HID_LOG_D("if_aoa_send_hid_event ret=[%d] !\n", r);
      report_pending = false;
      // A report carries only changed contacts, so one with no touching entry may still
      // leave other fingers down: the all-zero report, which lifts every contact on the
      // phone, goes only once no contact owns an entry.
      if (contacts.all_free()) {
        contacts.clear_report();
        r = if_aoa_send_hid_event(AOA_HID_TOUCH_ID, contacts.report().data(),
                                  AOA_HID_TOUCH_REPORT_LEN);
        if (r < 0) HID_LOG_E("if_aoa_send_hid_event ret=[%d] !\n", r);
      }
      contacts.clear_report();
      report_cv.notify_all();
    }
    hid_running = false;
  }

  static int hid_key(int press, int key) {
    const auto byte = static_cast<uint8_t>(press == 1 && key < 8 ? 1u << key : 0u);
    HID_LOG_D("key_type=%d\n", key);
    const int r = if_aoa_send_hid_event(AOA_HID_KEYS_ID, &byte, AOA_HID_KEYS_REPORT_LEN);
    if (r < 0) {
      HID_LOG_E("send key failed: %d\n", r);
      return -1;
    }
    HID_LOG_D("key_event=%d\n", byte);
    HID_LOG_D("send key ok!\n");
    return 0;
  }

  // --- event-message path ---

  // Builds one message around the record and sends it; called with event_mu held.
  int send_record_locked(InputEnv& e, const EventRecord& record) {
    message.clear();
    if (message.add(record) < 0) return -1;
    const InputScreen s = e.screen();
    if (s.width == 0 || s.height == 0) return -1;  // no video yet: nothing to map onto
    const bool turned = s.orientation == 90 || s.orientation == 270;
    const auto block =
        message.finish(e.capture_video(), turned ? s.height : s.width, turned ? s.width : s.height);
    const int r = e.send_block(block);
    message.clear();
    if (r != 0) KL_LOG_E("touch message not sent: %d\n", r);
    return r == 0 ? 0 : -1;
  }

  // Sends one record at once. A release first drops its finger's move that the move thread
  // has not taken yet, so that no move follows the release.
  int send_now(InputEnv& e, const EventRecord& record) {
    std::lock_guard events(event_mu);
    if (record.type == kEventTouchUp) {
      std::lock_guard lock(move_mu);
      if (move.pending && move.record.value4 == record.value4) move.pending = false;
    }
    return send_record_locked(e, record);
  }

  void queue_move(const EventRecord& record) {
    {
      std::lock_guard lock(move_mu);
      if (move.pending) return;  // one move in flight at most: this one is dropped
      move.record = record;
      move.pending = true;
    }
    move_cv.notify_all();
  }

  void move_loop() {
    while (true) {
      {
        std::unique_lock lock(move_mu);
        move_cv.wait(lock, [&] { return move.pending || move.stop; });
        if (move.stop) return;
      }
      std::lock_guard events(event_mu);
      EventRecord record;
      {
        std::lock_guard lock(move_mu);
        if (move.stop) return;
        if (!move.pending) continue;  // dropped by a release meanwhile
        record = move.record;
      }
      if (InputEnv* e = env.load()) send_record_locked(*e, record);
      std::lock_guard lock(move_mu);
      move.pending = false;  // cleared while event_mu is held, so no newer move is lost
    }
  }

  void stop_move_thread() {
    {
      std::lock_guard lock(move_mu);
      move.stop = true;
      move.pending = false;
    }
    move_cv.notify_all();
    if (move_thread.joinable()) move_thread.join();
  }

  // --- both paths ---

  int touch(EventType type, int x, int y, int pointers, int finger) {
    if (!ready.load()) return -1;
    std::lock_guard lock(input_mu);
    // The session may have ended while this event waited for the lock.
    if (!ready.load()) return -1;
    InputEnv* e = env.load();
    if (e == nullptr) return -1;
    const uint32_t mode = e->capture_mode();
    const InputScreen screen = e->screen();
    if (mode == kCaptureModeHid) {
      HID_LOG_D("56------finger=[%d]x[%d]y[%d]", finger, x, y);
      return hid_touch(type == kEventTouchUp ? 0 : 1, finger, flip_point(x, y, screen));
    }
    const Point16 p = mode == kCaptureModeCopy
                          ? flip_point(x, y, screen)
                          : Point16{static_cast<uint16_t>(x), static_cast<uint16_t>(y)};
    const EventRecord record{type, p.x, p.y, static_cast<uint16_t>(pointers),
                             static_cast<uint16_t>(finger)};
    if (type == kEventTouchMove) {
      queue_move(record);
      return 0;
    }
    return send_now(*e, record);
  }
};

LinkInput::LinkInput(InputEnv* env) : impl_(std::make_unique<Impl>()) { impl_->env = env; }

LinkInput::~LinkInput() { shutdown(); }

void LinkInput::attach(InputEnv* env) { impl_->env = env; }

void LinkInput::session_start() {
  Impl& s = *impl_;
  std::lock_guard lock(s.lifecycle_mu);
  if (!s.move_thread.joinable()) {
    {
      std::lock_guard move_lock(s.move_mu);
      s.move = {};
    }
    s.move_thread = std::thread([&s] { s.move_loop(); });
    KL_LOG_D("ThreadId = 0x%x\n",
             static_cast<unsigned>(std::hash<std::thread::id>{}(s.move_thread.get_id())));
  }
  s.ready = true;
}

void LinkInput::session_end() {
  Impl& s = *impl_;
  s.ready = false;
  std::lock_guard lock(s.lifecycle_mu);
  s.stop_move_thread();
  {
    // What the ended session left in the report belongs to no phone any more.
    std::lock_guard report_lock(s.report_mu);
    s.contacts.reset();
    s.report_pending = false;
  }
  s.report_cv.notify_all();
  s.hid_init_pending = true;
}

void LinkInput::shutdown() {
  session_end();
  Impl& s = *impl_;
  std::lock_guard lock(s.lifecycle_mu);
  {
    std::lock_guard report_lock(s.report_mu);
    s.hid_stop = true;
  }
  s.report_cv.notify_all();
  if (s.hid_thread.joinable()) s.hid_thread.join();
  std::lock_guard report_lock(s.report_mu);
  s.hid_stop = false;
  s.hid_running = false;
}

int LinkInput::hid_device_init(int width, int height) {
  Impl& s = *impl_;
  KSLINK_LOG_AT(KSLINK_LOG_LEVEL_INFO, "hid", "send_hid_descriptor start\n");
  if (width <= 0 || width > 0xFFFF || height <= 0 || height > 0xFFFF) {
    HID_LOG_E("HID set-up for a %d x %d screen refused\n", width, height);
    return -1;
  }
  const int x_high = width >> 8, x_low = width & 0xFF;
  const int y_high = height >> 8, y_low = height & 0xFF;
  HID_LOG_D("des_x[%d],des_y[%d],x1[%x],x2[%x],y1[%x],y2[%x],max_size[%d]\n",
            AOA_HID_X_RANGE_OFFSET, AOA_HID_Y_RANGE_OFFSET, x_high, x_low, y_high, y_low,
            AOA_HID_TOUCH_DESC_LEN);
  {
    std::lock_guard lock(s.report_mu);
    s.contacts.reset();
    s.report_pending = false;
  }
  s.report_cv.notify_all();
  if (if_aoa_hid_device_init(AOA_HID_X_RANGE_OFFSET, AOA_HID_Y_RANGE_OFFSET, x_high, x_low, y_high,
                             y_low) != 0) {
    return -1;
  }
  std::lock_guard lock(s.lifecycle_mu);
  if (s.hid_init_pending.exchange(false) && !s.hid_thread.joinable()) {
    {
      std::lock_guard report_lock(s.report_mu);
      s.hid_running = true;
    }
    s.hid_thread = std::thread([&s] { s.hid_send_loop(); });
    HID_LOG_D("start send_events pthread[%d]\n", 0);
  }
  return 0;
}

bool LinkInput::hid_init_pending() const { return impl_->hid_init_pending.load(); }

int LinkInput::touch_press(int x, int y, int pointers, int finger) {
  return impl_->touch(kEventTouchDown, x, y, pointers, finger);
}

int LinkInput::touch_move(int x, int y, int pointers, int finger) {
  return impl_->touch(kEventTouchMove, x, y, pointers, finger);
}

int LinkInput::touch_release(int x, int y, int pointers, int finger) {
  return impl_->touch(kEventTouchUp, x, y, pointers, finger);
}

int LinkInput::key(InputKey key, int press) {
  Impl& s = *impl_;
  if (!s.ready.load()) return -1;
  const int index = static_cast<int>(key);
  if (index < 0 || index > 2) return -1;
  std::lock_guard lock(s.input_mu);
  if (!s.ready.load()) return -1;  // the session ended while this key waited for the lock
  InputEnv* e = s.env.load();
  if (e == nullptr) return -1;
  if (e->capture_mode() == kCaptureModeHid) return Impl::hid_key(press, index);
  return s.send_now(*e, {kKeyEvents[index], static_cast<uint16_t>(press == 1 ? 1 : 0), 0, 0, 0});
}

LinkInput& link_input() {
  static LinkInput input;
  return input;
}

}  // namespace kslink
