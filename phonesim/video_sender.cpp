#include "phonesim/video_sender.h"

#include <algorithm>

namespace phonesim {

namespace {
constexpr uint32_t kMaxFrameSide = 4096;
constexpr uint64_t kOversizeCopies = 4;

uint32_t clamp_side(uint32_t side) { return std::clamp(side, kMinPictureWidth, kMaxFrameSide); }

uint64_t micros(std::chrono::steady_clock::time_point t) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count());
}
}  // namespace

VideoGeometry video_geometry(const VideoConfig& config, uint32_t orientation) {
  const uint32_t frame_width = clamp_side(config.frame_width);
  const uint32_t frame_height = clamp_side(config.frame_height);
  VideoGeometry g{frame_width,
                  frame_height,
                  config.screen_width,
                  config.screen_height,
                  orientation,
                  frame_width,
                  frame_height,
                  0,
                  0};
  if (orientation == 90 || orientation == 270) {
    std::swap(g.picture_width, g.picture_height);
    std::swap(g.screen_width, g.screen_height);
  }
  if (config.type == wire::kTypeCaptureVideo) {
    g.frame_width = g.picture_width;
    g.frame_height = g.picture_height;
  } else if (orientation == 90 || orientation == 180 || orientation == 270) {
    g.turn = orientation;
  }
  g.direction = g.screen_width > g.screen_height ? 1 : 0;
  return g;
}

VideoSender::VideoSender(std::shared_ptr<PhoneCore> core, std::shared_ptr<AppLink> link)
    : core_(std::move(core)), link_(std::move(link)) {}

VideoSender::~VideoSender() { stop(); }

void VideoSender::start() {
  if (thread_.joinable()) return;
  stop_ = false;  // no thread of ours runs yet (and the caller may hold the core lock)
  thread_ = std::thread([this] { run(); });
}

void VideoSender::stop() {
  {
    std::lock_guard lock(core_->mu);
    stop_ = true;
    core_->cv.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

bool VideoSender::wait_for_frame(std::unique_lock<std::mutex>& lock, Clock::time_point& due) {
  while (!stop_) {
    const PhoneCore::Video& v = core_->video;
    if (!v.on || v.paused || core_->silent) {
      core_->cv.wait(lock);
      due = Clock::now();  // a resumed stream starts at once, not with a burst
      continue;
    }
    if (v.fps == 0 || Clock::now() >= due) return true;
    core_->cv.wait_until(lock, due);
  }
  return false;
}

void VideoSender::run() {
  std::unique_lock lock(core_->mu);
  Clock::time_point due = Clock::now();
  while (wait_for_frame(lock, due)) {
    PhoneCore::Video& v = core_->video;
    const Frame frame{video_geometry(core_->config.video, v.orientation), v.oversized_left > 0};
    if (frame.oversized) --v.oversized_left;
    lock.unlock();
    Clock::time_point sent_at;
    const int rc = send_frame(frame, sent_at);
    lock.lock();
    // The next frame is due one period after this one's send time, at the rate in force
    // now: frames are never closer than one period, and a late frame moves the schedule
    // rather than causing a burst.
    due = v.fps == 0 ? Clock::now() : sent_at + std::chrono::microseconds(1000000 / v.fps);
    if (rc == usb::kErrorNoDevice) break;
    if (rc != usb::kSuccess) continue;  // the head unit did not take it in time
    ++v.frames_sent;
    if (v.unplug_at != 0 && v.frames_sent >= v.unplug_at) {
      v.unplug_at = 0;
      core_->vanish_requested = true;
      core_->cv.notify_all();
      break;
    }
    core_->cv.notify_all();
  }
}

std::vector<TestPicture::Marker> VideoSender::touch_markers(const VideoGeometry& g) {
  // Touches are in screen coordinates: of the natural screen with mirror video, of the
  // screen as sent with capture video. Scaled to the frame, then placed in the upright
  // picture.
  const bool natural = g.turn != 0;
  const uint32_t screen_width = natural ? core_->config.video.screen_width : g.screen_width;
  const uint32_t screen_height = natural ? core_->config.video.screen_height : g.screen_height;
  if (core_->touches.total() != touches_seen_ || g.turn != markers_turn_) {
    touches_seen_ = core_->touches.total();
    markers_turn_ = g.turn;
    markers_.clear();
    for (const PhoneTouch& t : core_->touches.newest(kDrawnTouches)) {
      const auto scale = [](int v, uint32_t to, uint32_t from) {
        const uint64_t scaled =
            from == 0 ? 0u : static_cast<uint32_t>(std::max(v, 0)) * uint64_t{to} / from;
        return static_cast<uint32_t>(std::min<uint64_t>(scaled, to - 1));
      };
      const FramePoint p = upright_point(g.turn, g.frame_width, g.frame_height,
                                         scale(t.x, g.frame_width, screen_width),
                                         scale(t.y, g.frame_height, screen_height));
      markers_.push_back({p.x, p.y, t.kind == PhoneTouch::Kind::kUp});
    }
  }
  return markers_;
}

int VideoSender::send_frame(const Frame& frame, Clock::time_point& sent_at) {
  const VideoGeometry& g = frame.geometry;
  picture_.resize(g.picture_width, g.picture_height, g.turn);
  picture_.draw(frame_number_, touch_markers(g));
  const std::span<const uint8_t> pixels = picture_.pixels();
  // An oversized frame carries its picture four times: twice the head unit's slot for
  // this frame size (four bytes a pixel).
  const uint64_t payload = frame.oversized ? kOversizeCopies * pixels.size() : pixels.size();
  const VideoConfig& config = core_->config.video;
  const wire::Block header = wire::video_header(
      {.type = config.type == wire::kTypeCaptureVideo ? wire::kTypeCaptureVideo : wire::kTypeVideo,
       .screen_width = g.screen_width,
       .screen_height = g.screen_height,
       .frame_width = g.frame_width,
       .frame_height = g.frame_height,
       .format = config.format,
       .orientation = g.orientation,
       .direction = g.direction,
       .payload_length = payload});
  sent_at = Clock::now();
  picture_.stamp({.frame_number = frame_number_, .send_time_us = micros(sent_at)});
  const std::span<const uint8_t> normal[] = {header, pixels};
  const std::span<const uint8_t> oversized[] = {header, pixels, pixels, pixels, pixels};
  const int rc = frame.oversized ? link_->send_parts(oversized) : link_->send_parts(normal);
  if (rc == usb::kSuccess) ++frame_number_;
  return rc;
}

}  // namespace phonesim
