// The companion app's video: one thread that draws the test picture and sends it as video
// messages at the configured rate while mirroring is on. Its knobs and counters live in
// PhoneCore::video (guarded by PhoneCore::mu) so that they outlast one accessory session.
#pragma once

#include <chrono>
#include <memory>
#include <thread>

#include "phonesim/app_link.h"
#include "phonesim/phone_core.h"
#include "phonesim/test_picture.h"

namespace phonesim {

// How many of the newest touches the picture shows.
constexpr size_t kDrawnTouches = 16;

// The frame and screen sizes as sent at an orientation. The screen is sent as the user
// sees it (turned at 90 and 270). Mirror video (type 1) keeps the frame in the screen's
// natural orientation with the upright picture turned back in it (turn = orientation);
// capture video (type 6) sends the picture upright, the frame turned with the screen.
struct VideoGeometry {
  uint32_t frame_width, frame_height, screen_width, screen_height, orientation;
  uint32_t picture_width, picture_height;  // the upright picture
  uint32_t turn;                           // of the picture in the frame
  uint32_t direction;                      // 1 when the screen is wider than high
};
VideoGeometry video_geometry(const VideoConfig& config, uint32_t orientation);

class VideoSender {
 public:
  VideoSender(std::shared_ptr<PhoneCore> core, std::shared_ptr<AppLink> link);
  ~VideoSender();  // stop()
  VideoSender(const VideoSender&) = delete;
  VideoSender& operator=(const VideoSender&) = delete;

  void start();
  // Wakes the thread and joins it; a send in progress ends at once once the device has
  // left the bus, else when the head unit takes the frame.
  void stop();

 private:
  using Clock = std::chrono::steady_clock;
  struct Frame {
    VideoGeometry geometry;
    bool oversized;
  };
  void run();
  // Waits until a frame is due; false when stopping. Called with the core lock held.
  bool wait_for_frame(std::unique_lock<std::mutex>& lock, Clock::time_point& due);
  // Draws and sends one frame; returns the bus result. sent_at is the send time stamped
  // into the picture.
  int send_frame(const Frame& frame, Clock::time_point& sent_at);
  std::vector<TestPicture::Marker> touch_markers(const VideoGeometry& geometry);

  const std::shared_ptr<PhoneCore> core_;
  const std::shared_ptr<AppLink> link_;
  bool stop_ = false;   // guarded by core_->mu
  std::thread thread_;  // owned by start()/stop()

  // Used by the thread only.
  TestPicture picture_;
  uint32_t frame_number_ = 0;
  size_t touches_seen_ = 0;
  uint32_t markers_turn_ = 0;  // the turn the markers were placed for
  std::vector<TestPicture::Marker> markers_;
};

}  // namespace phonesim
