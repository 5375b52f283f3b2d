/*
 * Turns each video message into a frame in a shared slot group, which a separate presenter thread
 * draws through the registered callback. The receiving side first records the geometry and sizes
 * the slots, then reads the payload straight into a slot. The presenter takes the latest frame at
 * its own pace, so the two sides meet only in the buffer group and a few atomic flags. The
 * presenter outlives a single session: a session's end frees the slots, and only stop() joins the
 * thread.
 */
#include "libkslink/ks_link_video.h"

#include <chrono>
#include <cstdlib>
#include <utility>

#include "libaoa/usb_aoa.h"
#include "libkslink/ks_link.h"
#include "libkslink/ks_link_input.h"
#include "libkslink/ks_link_log.h"
#include "libkslink/ks_link_session.h"
#include "libkslink_utils/src/kslink_util_cfg.h"

namespace kslink {
namespace {

constexpr int kPayloadReadLimit = 1;

}  // namespace

// Swaps only the screen sides; the frame sides stay as received. For example 1080 x 1920 at 90
// becomes 1920 x 1080, while the same size at 0 is left alone.
ScreenGeometry normalise_geometry(ScreenGeometry g) {
  const bool sideways = g.orientation == 90 || g.orientation == 270;
  const bool upright = g.orientation == 0 || g.orientation == 180;
  if ((sideways && g.screen_width < g.screen_height) ||
      (upright && g.screen_height < g.screen_width)) {
    std::swap(g.screen_width, g.screen_height);
  }
  return g;
}

uint32_t reported_orientation(uint32_t orientation, int capture_mode) {
  if (capture_mode != 1 && capture_mode != 2) return orientation;
  if (orientation == 270) return 90;
  if (orientation == 180) return 0;
  return orientation;
}

// The presenter uses this object's members, so it must be joined before they go. Destroying a
// joinable std::thread would also terminate the process.
VideoPath::~VideoPath() { stop(); }

void VideoPath::thread_start() {
  char* path = kslink_cfg_path();
  present_on_arrival_ = kslink_cfg_read_int("app_hu", "present_on_arrival", 0, path) == 1;
  std::free(path);
  {
    std::lock_guard<std::mutex> lock(geometry_mu_);
    geometry_ = ScreenGeometry{};
  }
  buffers.free_all();
  std::lock_guard<std::mutex> lock(thread_mu_);
  // A presenter left from an earlier session is reused. The config value, geometry and slots above
  // were already renewed for it.
  if (presenter_.joinable()) return;
  stop_ = false;
  try {
    presenter_ = std::thread([this] { presenter_main(); });
  } catch (const std::system_error& e) {
    KL_LOG_E("video presenter not started: %s\n", e.what());
    return;
  }
  KL_LOG_I("ThreadId = 0x%x\n", static_cast<unsigned>(presenter_.native_handle()));
}

void VideoPath::thread_exit() {
  buffers.free_all();
  KL_LOG_I("video_play_thread exit!\n");
}

// Must not run on the presenter thread, which would then join itself. thread_mu_ stays held
// through the join, so a concurrent thread_start() waits and then starts a fresh thread.
void VideoPath::stop() {
  std::lock_guard<std::mutex> lock(thread_mu_);
  if (!presenter_.joinable()) return;
  {
    // Setting stop_ under wake_mu_ closes the gap between the presenter's test of stop_ and its
    // sleep, where a notification would be lost.
    std::lock_guard<std::mutex> wake(wake_mu_);
    stop_ = true;
    wake_cv_.notify_all();
  }
  // In present_on_arrival mode the presenter waits inside the buffer group, which wake_cv_ does
  // not reach.
  buffers.wake_waiters();
  presenter_.join();
  stop_ = false;
}

bool VideoPath::presenter_running() {
  std::lock_guard<std::mutex> lock(thread_mu_);
  return presenter_.joinable();
}

ScreenGeometry VideoPath::geometry() const {
  std::lock_guard<std::mutex> lock(geometry_mu_);
  return geometry_;
}

int64_t VideoPath::file_header(const VideoMsg& msg) {
  ScreenGeometry g{msg.frame_width,   msg.frame_height, msg.screen_width,
                   msg.screen_height, msg.orientation,  msg.direction};
  g = normalise_geometry(g);
  KL_LOG_I("gScreenOrientation = %u, gScreenWidth = %u, gScreenHeight = %u, gScreenDirect = %u\n",
           g.orientation, g.screen_width, g.screen_height, g.direction);
  // Checked before the multiplication below: at the limit, 4096 x 4096 x 4 = 67,108,864 still fits
  // in 32 bits. A refused message leaves the old geometry in place.
  if (g.frame_width == 0 || g.frame_height == 0 || g.frame_width > kMaxFrameSide ||
      g.frame_height > kMaxFrameSide) {
    KL_LOG_E("video frame size %u x %u refused\n", g.frame_width, g.frame_height);
    return -1;
  }
  // Slots that hold the frame are kept (a phone that changes its frame size back and forth
  // costs no allocation after the largest size). Each slot carries the size of the frame
  // it holds, so the presenter never pairs a slot with another frame's size.
  const uint32_t capacity = g.frame_width * g.frame_height * 4;
  if (!buffers.fit(capacity, {g.frame_width, g.frame_height, msg.format})) return -1;
  std::lock_guard<std::mutex> lock(geometry_mu_);
  geometry_ = g;
  // The payload is what total holds beyond the header block: total 1000 with block_len 512 leaves
  // 488. A smaller total counts as no payload.
  if (msg.header.total < msg.header.block_len) return 0;
  return msg.header.total - msg.header.block_len;
}

namespace {
// One flag per thread, so other threads read false even while the presenter is inside the
// callback.
thread_local bool t_in_frame_callback = false;
}  // namespace

bool VideoPath::in_frame_callback() { return t_in_frame_callback; }

void VideoPath::record_latencies(bool on) {
  std::lock_guard<std::mutex> lock(latency_mu_);
  recording_ = on;
  latencies_.clear();
  last_latency_ready_ns_ = -1;
}

std::vector<int64_t> VideoPath::take_latencies() {
  std::lock_guard<std::mutex> lock(latency_mu_);
  return std::exchange(latencies_, {});
}

void VideoPath::present_once() {
  const kl_frame_cbk_t cbk = frame_cbk_.load();
  // Leaves before take(), so no slot is held while there is no callback.
  if (cbk == nullptr) return;
  uint8_t* data = nullptr;
  uint32_t length = 0;
  FrameInfo frame;
  const int index = buffers.take(&data, &length, &frame);
  if (index < 0) return;
  // While suspended or without a device the frame is taken but not drawn; it still goes back
  // through release() below.
  if (suspended_.load() == 0 && device_gone_.load() == 0) {
    const int64_t ready = buffers.ready_ns(index);
    {
      std::lock_guard<std::mutex> lock(latency_mu_);
      // A redrawn frame keeps its ready time, so comparing it with the last one counts each frame
      // once, at its first drawing.
      if (recording_ && ready != last_latency_ready_ns_) {
        latencies_.push_back(now_ns() - ready);
        last_latency_ready_ns_ = ready;
      }
    }
    // The group lock is held across the callback: the writer may fill a slot meanwhile
    // but picks and marks none until the frame is drawn.
    auto group = buffers.lock();
    t_in_frame_callback = true;
    cbk(0, 0, static_cast<int>(frame.width), static_cast<int>(frame.height),
        static_cast<int>(frame.format), data, static_cast<int>(length));
    t_in_frame_callback = false;
  }
  buffers.release(index);
}

void VideoPath::presenter_main() {
  KL_LOG_I("-----> ml_video_thread ...\n");
  while (!stop_.load()) {
    present_once();
    // Without present_on_arrival a new frame waits for the next period; either way the
    // last frame is drawn again every period while nothing new comes.
    if (present_on_arrival_.load()) {
      buffers.wait_ready(period_ms_.load());
    } else {
      // The pause follows the drawing, so with the default 30 ms the interval is 30 ms plus the
      // callback's time. The predicate is tested before sleeping, so a stop that came earlier is
      // noticed.
      std::unique_lock<std::mutex> lock(wake_mu_);
      wake_cv_.wait_for(lock, std::chrono::milliseconds(period_ms_.load()),
                        [this] { return stop_.load(); });
    }
  }
  KL_LOG_I("ml_video_thread exit\n");
}

// A video message of type 1 or 6: geometry, HID set-up on the first message in HID mode,
// then the payload straight into a slot.
int process_video_msg(const uint8_t* block) {
  LinkSession& s = session();
  const VideoMsg msg = decode_video(block);
  const int64_t size = s.video.file_header(msg);
  // A refused message returns 0, as do the other skipped payloads below; only a failed read gives
  // the caller an error.
  if (size < 0) return 0;
  LinkInput& input = link_input();
  if (s.capture_mode() == 2 && input.hid_init_pending()) {
    const ScreenGeometry g = s.video.geometry();
    const bool upright = g.orientation == 0 || g.orientation == 180;
    // Passes the shorter side first in all four orientations, since the geometry is already
    // normalised: 1920 x 1080 at 90 is passed as 1080, 1920. This relies on file_header() having
    // run for this message.
    input.hid_device_init(static_cast<int>(upright ? g.screen_width : g.screen_height),
                          static_cast<int>(upright ? g.screen_height : g.screen_width));
  }
  // Tested after the geometry and HID steps, so both stay current while the phone is locked or
  // paused. Clearing the group drops the old picture.
  if (s.screen_lock_state.load() == 1 || s.paused.load() == 1) {
    s.video.buffers.clear();
    return 0;
  }
  if (size == 0) return 0;
  if (static_cast<uint64_t>(size) > s.video.buffers.capacity()) {
    // Never written past the slot: the payload is left unread and the header search
    // discards it; the previous frame stays on screen.
    KL_LOG_E("video payload %lld larger than the frame buffer (%u), not read\n",
             static_cast<long long>(size), s.video.buffers.capacity());
    return 0;
  }
  // With the capacity test above this bounds the size on both sides. A 1280 x 720 frame needs at
  // least 1,843,200 bytes, and its slots hold at least 3,686,400.
  if (static_cast<uint64_t>(size) < uint64_t{msg.frame_width} * msg.frame_height * 2) {
    // Fewer bytes than the frame's RGB565 pixels: drawn, it would be read past its end.
    KL_LOG_E("video payload %lld shorter than a %u x %u frame, not read\n",
             static_cast<long long>(size), msg.frame_width, msg.frame_height);
    return 0;
  }
  int received = 0;
  // Tells a write() that never called the reader, having no slot, from a read that failed. Only
  // the second is an error for the caller.
  bool read = false;
  const int ret = s.video.buffers.write(
      static_cast<uint32_t>(size),
      [&s, &received, &read](uint8_t* data, uint32_t n) {
        read = true;
        std::lock_guard<std::mutex> lock(s.recv_mutex);
        return if_aoa_accessory_revdata2(data, static_cast<int>(n), &received, kPayloadReadLimit);
      },
      {msg.frame_width, msg.frame_height, msg.format});
  if (!read) {
    KL_LOG_E("no frame buffer free for the video payload\n");
    return 0;
  }
  if (ret != 0) {
    KL_LOG_E("if_aoa_accessory_revdata2 error: %d, %d\n", ret, received);
    platform::sleep_ms(static_cast<uint32_t>(s.timings.video_read_pause_ms.load()));
    // From here on the presenter stops drawing, until the flag is cleared through
    // set_device_gone().
    if (ret == usb::kErrorNoDevice) s.video.set_device_gone(1);
    return ret;
  }
  return 0;
}

}  // namespace kslink

using kslink::session;

void video_thread_start(void) { session().video.thread_start(); }
void video_thread_exit(void) { session().video.thread_exit(); }
void kl_set_frame_callback(kl_frame_cbk_t cbk) { session().video.set_frame_callback(cbk); }
void kl_set_video_suspend(int flag) { session().video.set_suspend(flag); }

void kl_get_video_info(uint32_t* frame_width, uint32_t* frame_height, uint32_t* screen_width,
                       uint32_t* screen_height, uint32_t* orientation, uint32_t* direction) {
  // One copy taken under the lock, so all the values come from the same message. Any output
  // pointer may be null, and only the orientation is folded: 270 in capture mode 2 is reported as
  // 90.
  const kslink::ScreenGeometry g = session().video.geometry();
  if (frame_width != nullptr) *frame_width = g.frame_width;
  if (frame_height != nullptr) *frame_height = g.frame_height;
  if (screen_width != nullptr) *screen_width = g.screen_width;
  if (screen_height != nullptr) *screen_height = g.screen_height;
  if (orientation != nullptr) {
    *orientation =
        kslink::reported_orientation(g.orientation, static_cast<int>(session().capture_mode()));
  }
  if (direction != nullptr) *direction = g.direction;
}
