/*
 * Runs the linked stages of the demo against a simulated phone: a stage drives the link through
 * its kl_ calls, then checks what the phone object recorded or what the link reported back. The
 * link's callbacks feed shared state under g_mutex: on_status appends to a list and wakes
 * wait_status, while on_frame counts draws. Statuses stay in the list until forget_statuses, so
 * one that came before the wait still satisfies it, and a new session needs the list cleared
 * first. show_mirroring has to run before show_frames, as it installs the callback whose calls are
 * counted there.
 */
#include "tools/demo_road.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "libkslink/ks_link.h"
#include "libkslink/ks_link_event.h"
#include "libkslink/ks_link_names.h"
#include "libkslink/ks_link_session.h"
#include "tools/demo_common.h"

namespace demo {
namespace {

using Clock = std::chrono::steady_clock;

// Statuses the link reported, guarded by g_mutex.
std::mutex g_mutex;
std::condition_variable g_changed;
std::vector<std::pair<int, int>> g_statuses;
// Also guarded by g_mutex. It is not reset, so show_frames takes the difference of two readings.
int g_frames_drawn = 0;

void on_frame(int, int, int, int, int, void*, int) {
  std::lock_guard<std::mutex> lock(g_mutex);
  ++g_frames_drawn;
}

// Returns false so that a stage can print its reason and leave in one statement. The link stays
// up; shutting it down is left to the caller.
bool fail(const char* what) {
  step("FAILED: %s", what);
  return false;
}

// The command is big-endian in bytes 68 to 71: 0, 0, 0, 16 gives 16. Widening to uint32_t before
// the shift keeps a high first byte out of the sign bit of int.
uint32_t command_of(const std::array<uint8_t, 512>& b) {
  return (uint32_t{b[68]} << 24) | (uint32_t{b[69]} << 16) | (uint32_t{b[70]} << 8) | b[71];
}

// Looks through the whole record once, without waiting. Callers first wait for something that
// follows from the command, so it should be in the record by then.
bool phone_got_command(const phonesim::Phone& phone, uint32_t command) {
  for (const auto& b : phone.received_control_blocks()) {
    if (command_of(b) == command) return true;
  }
  return false;
}

// Press and release of finger 0 at (x, y); the touches the phone decoded for them.
std::vector<phonesim::PhoneTouch> tap(phonesim::Phone& phone, int x, int y) {
  const size_t before = phone.touches().size();
  // A refused press sends no release and returns an empty list, which landed_at rejects.
  if (kl_input_touchevent_press(x, y, 1, 0) != 0) return {};
  kl_input_touchevent_release(x, y, 1, 0);
  // The result is not needed: after a timeout the touches seen so far are returned and landed_at
  // judges them.
  wait_until([&] { return phone.touches().size() >= before + 2; }, 5000);
  // One copy supplies both iterators below, so they belong to the same list. With 2 touches before
  // and 4 now, the last 2 are returned.
  const auto all = phone.touches();
  return {all.begin() + static_cast<long>(std::min(before, all.size())), all.end()};
}

void print_touches(const char* path, int x, int y, const std::vector<phonesim::PhoneTouch>& seen) {
  for (const auto& t : seen) {
    step("touch (%d, %d) sent as %s: phone saw finger %d %s at (%d, %d)", x, y, path, t.finger,
         t.kind == phonesim::PhoneTouch::Kind::kDown ? "down"
         : t.kind == phonesim::PhoneTouch::Kind::kUp ? "up"
                                                     : "move",
         t.x, t.y);
  }
}

// The first touch must be a press at exactly (x, y) and the last a release. Moves in between and
// the place of the release are not checked. The size test comes first because seen[0] and back()
// need a non-empty list.
bool landed_at(const std::vector<phonesim::PhoneTouch>& seen, int x, int y) {
  return seen.size() >= 2 && seen[0].kind == phonesim::PhoneTouch::Kind::kDown && seen[0].x == x &&
         seen[0].y == y && seen.back().kind == phonesim::PhoneTouch::Kind::kUp;
}

}  // namespace

void on_status(int status, int detail) {
  if (status == KSLINK_STATUS_NORMAL_END || status == KSLINK_STATUS_ABNORMAL_END) {
    step("link status %d (%s), exit type %d (%s)", status, kl_status_name(status), detail,
         kl_exit_type_name(detail));
  } else if (status != KSLINK_STATUS_CONNECTED) {
    // A connected status is recorded without a line here; run_simulated_walk prints its own once
    // wait_status has seen it.
    step("link status %d (%s), detail %d", status, kl_status_name(status), detail);
  }
  // Locked only after printing, so that output does not hold up a waiting thread.
  std::lock_guard<std::mutex> lock(g_mutex);
  g_statuses.emplace_back(status, detail);
  g_changed.notify_all();
}

void forget_statuses() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_statuses.clear();
}

// Status and detail must both match one entry. The list is searched before the first sleep and
// again on waking. A match is not removed, so the same wait would succeed again at once.
bool wait_status(int status, int detail, int timeout_ms) {
  std::unique_lock<std::mutex> lock(g_mutex);
  return g_changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    for (const auto& s : g_statuses) {
      if (s.first == status && s.second == detail) return true;
    }
    return false;
  });
}

bool show_version_exchange(phonesim::Phone& phone) {
  // Request and answer both carry command 3; only the direction tells them apart. The answer is
  // awaited first, so the request can then be checked without waiting.
  if (!wait_until([&] {
        for (const auto& b : phone.sent_control_blocks()) {
          if (command_of(b) == 3) return true;
        }
        return false;
      })) {
    return fail("no version answer");
  }
  if (!phone_got_command(phone, 3)) return fail("no version request");
  step("version exchanged: the head unit sent its version, the app answered");
  return true;
}

bool show_mirroring(phonesim::Phone& phone) {
  kl_set_frame_callback(on_frame);
  if (!wait_status(KSLINK_MIRROR_STATUS_ENABLE, 4)) return fail("mirroring did not start");
  if (!phone_got_command(phone, 16)) return fail("no screen-capture support request");
  step("mirroring started: screen description sent, screen capture supported");
  return true;
}

bool show_frames(phonesim::Phone& phone) {
  kslink::VideoPath& video = kslink::session().video;
  kslink::FrameBuffers& buffers = video.buffers;
  // Waits for a first frame so that the measured second does not include the start of the video.
  if (!buffers.wait_written(1, 10000)) return fail("no video frame");
  int calls_before;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    calls_before = g_frames_drawn;
  }
  // The latency record holds one entry per new frame drawn; the callback also runs for
  // the redraws of the last frame.
  video.record_latencies(true);
  const uint64_t first = buffers.frames_written();
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const uint64_t frames = buffers.frames_written() - first;
  const size_t distinct = video.take_latencies().size();
  video.record_latencies(false);
  // Measured, because the sleep may overrun: 31 frames in 1.05 s print as 30 fps.
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  uint32_t fw = 0, fh = 0, sw = 0, sh = 0, orientation = 0, direction = 0;
  kl_get_video_info(&fw, &fh, &sw, &sh, &orientation, &direction);
  int calls;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    calls = g_frames_drawn - calls_before;
  }
  step(
      "frames received at %.0f fps (%u x %u RGB565, phone screen %u x %u, orientation %u); "
      "in that second %zu new frames drawn (%d frame callback calls with redraws); the phone "
      "sent %llu in all",
      static_cast<double>(frames) / seconds, fw, fh, sw, sh, orientation, distinct, calls,
      static_cast<unsigned long long>(phone.frames_sent()));
  // Frames that arrive but are not drawn as new ones also fail the stage. No minimum rate is
  // required.
  return frames > 0 && distinct > 0 ? true : fail("frames not received");
}

bool show_hid_touch_and_keys(phonesim::Phone& phone) {
  if (!wait_until([&] { return !phone.hid_devices().empty(); })) {
    return fail("no HID device declared");
  }
  step("HID devices declared to the phone: %zu", phone.hid_devices().size());
  const auto seen = tap(phone, 540, 960);
  print_touches("HID report", 540, 960, seen);
  if (!landed_at(seen, 540, 960)) return fail("HID touch not seen at (540, 960)");
  const size_t keys_before = phone.hid_keys().size();
  kl_input_home_key_event(1);
  kl_input_home_key_event(0);
  kl_input_back_key_event(1);
  kl_input_back_key_event(0);
  // Two keys, each pressed and released, make four changes on top of those seen before.
  if (!phone.wait_hid_keys(keys_before + 4, 5000)) return fail("keys not seen");
  step("keys home and back pressed and released: the phone saw %zu key changes",
       phone.hid_keys().size() - keys_before);
  return true;
}

bool show_heartbeat_while_idle(phonesim::Phone& phone) {
  phone.stop_video();
  auto heartbeats = [&] {
    size_t n = 0;
    // The comparison adds 1 for a heartbeat block (command 10) and 0 for another.
    for (const auto& b : phone.received_control_blocks()) n += command_of(b) == 10;
    return n;
  };
  // Counted after the video stopped, so that the two further heartbeats fall in the idle time.
  const size_t before = heartbeats();
  if (!wait_until([&] { return heartbeats() >= before + 2; })) return fail("no heartbeat");
  if (kl_is_running() != 1) return fail("link down while idle");
  step("heartbeat while idle: %zu requests sent and answered, link up", heartbeats() - before);
  return true;
}

bool show_event_touch(phonesim::Phone& phone) {
  // No capture server runs yet for this app: its video is started by hand so that the head
  // unit knows the phone's screen.
  kslink::FrameBuffers& buffers = kslink::session().video.buffers;
  // Read before the video starts, so that a frame arriving at once still counts and frames of an
  // earlier session do not.
  const uint64_t written = buffers.frames_written();
  phone.start_video();
  if (!buffers.wait_written(written + 1, 10000)) return fail("no video from the second phone");
  const auto seen = tap(phone, 300, 700);
  print_touches("event message", 300, 700, seen);
  if (!landed_at(seen, 300, 700)) return fail("event-message touch not seen at (300, 700)");
  return true;
}

// The condition is tested before the clock, so it is tried at least once and once more after the
// last sleep. No lock is held here: a pred that reads guarded data must lock it itself.
bool wait_until(const std::function<bool()>& pred, int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!pred()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace demo
