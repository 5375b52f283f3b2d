// Video from the phone: the screen geometry of the latest video message, the frame-buffer
// group its payloads are read into, and the presenter thread that hands frames to the
// frame callback.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "libkslink/buffer.h"
#include "libkslink/ks_link.h"

namespace kslink {

struct ScreenGeometry {
  uint32_t frame_width = 0, frame_height = 0;
  uint32_t screen_width = 0, screen_height = 0;  // normalised to the orientation
  uint32_t orientation = 0;                      // 0, 90, 180, 270
  uint32_t direction = 0;                        // 0 portrait, 1 landscape
};

// Screen size normalised to the orientation: width >= height at 90 and 270, height >=
// width at 0 and 180; other orientations as received.
ScreenGeometry normalise_geometry(ScreenGeometry g);
// The orientation as kl_get_video_info reports it: folded onto 0 and 90 in capture
// modes 1 and 2, as received otherwise.
uint32_t reported_orientation(uint32_t orientation, int capture_mode);

// Largest frame side accepted from the phone; a message beyond it is not read.
constexpr uint32_t kMaxFrameSide = 4096;

// A video message of type 1 or 6 whose 512-byte header block was read: files its payload.
// 0, or the payload read's error.
int process_video_msg(const uint8_t* block);

class VideoPath {
 public:
  VideoPath() = default;
  ~VideoPath();  // stop()
  VideoPath(const VideoPath&) = delete;
  VideoPath& operator=(const VideoPath&) = delete;

  // Clears the geometry, frees the group so that the next message allocates it afresh,
  // and starts the presenter the first time.
  void thread_start();
  // Frees the slots at the session's end; the presenter keeps running.
  void thread_exit();
  // Stops and joins the presenter (process end). Idempotent; thread_start may start it
  // again afterwards.
  void stop();
  bool presenter_running();

  // Records a video message's geometry and makes the group large enough for its frame.
  // Returns the payload size to read, or -1 when the message cannot be filed (its payload
  // is then left to the header search).
  int64_t file_header(const VideoMsg& msg);

  void set_frame_callback(kl_frame_cbk_t cbk) { frame_cbk_ = cbk; }
  void set_suspend(int flag) { suspended_ = flag; }
  void set_device_gone(int flag) { device_gone_ = flag; }
  void set_period_ms(int ms) { period_ms_ = ms; }
  ScreenGeometry geometry() const;
  // True on the presenter thread while it runs the frame callback, which holds the group
  // lock: calls that clear the group or stop the presenter are refused there.
  static bool in_frame_callback();

  // Frame ready -> frame callback start, nanoseconds, for the frames presented first
  // after becoming ready, while recording is on (benchmarks).
  void record_latencies(bool on);
  std::vector<int64_t> take_latencies();

  FrameBuffers buffers;

 private:
  void presenter_main();
  void present_once();

  mutable std::mutex geometry_mu_;  // guards geometry_
  ScreenGeometry geometry_;

  std::mutex thread_mu_;  // guards presenter_ and stop_ (start, stop, join)
  std::thread presenter_;
  std::atomic<bool> stop_{false};
  std::mutex wake_mu_;  // with wake_cv_, lets stop() cut the presenter's pause short
  std::condition_variable wake_cv_;

  std::atomic<kl_frame_cbk_t> frame_cbk_{nullptr};
  std::atomic<int> suspended_{0}, device_gone_{0};
  std::atomic<bool> present_on_arrival_{false};
  std::atomic<int> period_ms_{30};

  std::mutex latency_mu_;  // guards the three fields below
  bool recording_ = false;
  std::vector<int64_t> latencies_;
  int64_t last_latency_ready_ns_ = -1;
};

}  // namespace kslink
