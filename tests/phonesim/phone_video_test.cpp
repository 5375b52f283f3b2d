// The companion app's video as the head unit reads it: when it starts, the header by its
// own byte layout, the payload length, the stamp in the picture, and the video knobs.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "phonesim/phone.h"
#include "phonesim/test_picture.h"
#include "tests/phonesim/host_side.h"

namespace phonesim_test {
namespace {

using phonesim::PhoneConfig;
class PhoneVideoTest : public PhoneAppFixture {
 protected:
  // Brings the app up sending frames as fast as they are read.
  void start_full_rate_video() {
    PhoneConfig config;
    config.video.fps = 0;
    ASSERT_NO_FATAL_FAILURE(bring_up_app(config));
    phone_->start_video();
  }
};

uint64_t now_us() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

struct Video {
  uint32_t type, frame_width, frame_height, screen_width, screen_height, orientation, direction;
  std::optional<phonesim::FrameStamp> stamp;
};

// Reads messages until a video message comes; its fields as the head unit reads them.
Video read_video(HostLink& link, HostLink::Message& m) {
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(link.read_message(m), usb::kSuccess);
    const uint32_t type = be32(m.header, 4);
    if (type != 1 && type != 6) continue;
    Video v{type,
            be32(m.header, 116),
            be32(m.header, 120),
            be32(m.header, 100),
            be32(m.header, 104),
            be32(m.header, 136),
            be32(m.header, 140),
            {}};
    // Mirror video holds the upright picture turned back by the orientation.
    v.stamp = phonesim::decode_frame_stamp(m.payload, v.frame_width, v.frame_height,
                                           type == 1 ? v.orientation : 0);
    return v;
  }
  ADD_FAILURE() << "no video message";
  return {};
}

TEST_F(PhoneVideoTest, FramesByTheirLayoutAtEveryOrientation) {
  struct Case {
    uint32_t type, orientation;
    uint32_t frame_w, frame_h, screen_w, screen_h, direction;
  } cases[] = {
      {1, 0, 360, 640, 1080, 1920, 0},
      {6, 90, 640, 360, 1920, 1080, 1},
      {1, 180, 360, 640, 1080, 1920, 0},
      {6, 270, 640, 360, 1920, 1080, 1},
      // Mirror video turned: the frame stays in the natural orientation, the screen turns.
      {1, 90, 360, 640, 1920, 1080, 1},
      {1, 270, 360, 640, 1920, 1080, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("orientation " + std::to_string(c.orientation));
    PhoneConfig config;
    config.video.type = c.type;
    config.video.orientation = c.orientation;
    config.video.fps = 0;
    config.video.format = 0x565;
    ASSERT_NO_FATAL_FAILURE(bring_up_app(config));
    const uint64_t before = now_us();
    phone_->start_video();
    uint64_t last_time = before;
    for (uint32_t n = 0; n < 3; ++n) {
      HostLink::Message m;
      const Video v = read_video(link_, m);
      EXPECT_EQ(v.type, c.type);
      EXPECT_EQ(be32(m.header, 8), 512 + c.frame_w * c.frame_h * 2);
      EXPECT_EQ(be32(m.header, 12), 512u);
      EXPECT_EQ(be32(m.header, 16), 64u);
      EXPECT_EQ(be32(m.header, 124), 0x565u);
      EXPECT_EQ(m.payload.size(), size_t{c.frame_w} * c.frame_h * 2);
      EXPECT_EQ((std::array{v.frame_width, v.frame_height, v.screen_width, v.screen_height}),
                (std::array{c.frame_w, c.frame_h, c.screen_w, c.screen_h}));
      EXPECT_EQ(v.orientation, c.orientation);
      EXPECT_EQ(v.direction, c.direction);
      ASSERT_TRUE(v.stamp);
      EXPECT_EQ(v.stamp->frame_number, n);
      EXPECT_GE(v.stamp->send_time_us, last_time);
      EXPECT_LE(v.stamp->send_time_us, now_us());
      last_time = v.stamp->send_time_us;
    }
    link_ = {};
    phone_.reset();
  }
}

// Mirroring starts as the head unit asks: with capture mode 2 once the app answered the
// screen-capture support request with 1 (not on the screen description before it); with
// another mode on the screen description that follows the capture server's start.
TEST_F(PhoneVideoTest, StartsWhenTheHeadUnitAsksForMirroring) {
  auto screen_description = header_block(1, 512, 128, 128, 16);
  put32(screen_description, 64, 800);
  put32(screen_description, 68, 480);
  struct Case {
    uint32_t capture_mode;
    std::vector<std::vector<uint8_t>> head_unit;  // after the version request
    std::vector<uint32_t> commands_before_video;  // of the app's control messages
  } cases[] = {
      {2, {screen_description, control_request(16, 3)}, {3, 13, 16}},
      {0, {control_request(16, 3), control_request(12, 1), screen_description}, {3, 13, 16}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("capture mode " + std::to_string(c.capture_mode));
    PhoneConfig config;
    config.capture_mode = c.capture_mode;
    config.request_mirroring = true;
    ASSERT_NO_FATAL_FAILURE(bring_up_app(config));
    ASSERT_EQ(link_.write(control_request(3, 0)), 0);
    std::vector<uint32_t> commands;
    HostLink::Message m;
    for (int i = 0; i < 2; ++i) {  // the version answer and the request to mirror
      ASSERT_EQ(link_.read_message(m), usb::kSuccess);
      commands.push_back(be32(m.header, 68));
    }
    EXPECT_FALSE(phone_->video_running());
    for (const auto& block : c.head_unit) ASSERT_EQ(link_.write(block), 0);
    ASSERT_EQ(link_.read_message(m), usb::kSuccess);
    ASSERT_EQ(be32(m.header, 4), 0u) << "no video before the support answer";
    commands.push_back(be32(m.header, 68));
    EXPECT_EQ(be32(m.header, 192), 1u);
    EXPECT_EQ(commands, c.commands_before_video);
    const Video v = read_video(link_, m);
    ASSERT_TRUE(v.stamp);
    EXPECT_EQ(v.stamp->frame_number, 0u);
    // Play status 0 pauses the frames: once the version request behind it is answered.
    ASSERT_EQ(link_.write(control_request(12, 0)), 0);
    ASSERT_EQ(link_.write(control_request(3, 0)), 0);
    do {
      ASSERT_EQ(link_.read_message(m), usb::kSuccess);
    } while (be32(m.header, 4) != 0);
    EXPECT_FALSE(phone_->video_running());
    link_ = {};
    phone_.reset();
  }
}

// Orientation turned mid-stream, an oversized frame, and the numbers running on.
TEST_F(PhoneVideoTest, OrientationChangeAndOversizedFrame) {
  ASSERT_NO_FATAL_FAILURE(start_full_rate_video());
  HostLink::Message m;
  Video v = read_video(link_, m);
  ASSERT_TRUE(v.stamp);
  uint32_t number = v.stamp->frame_number;

  phone_->set_orientation(270);
  phone_->send_oversized_frames(1);
  // A frame or two may already be on its way as before.
  bool turned = false, oversized = false;
  for (int i = 0; i < 6 && !(turned && oversized); ++i) {
    v = read_video(link_, m);
    ASSERT_TRUE(v.stamp);
    EXPECT_EQ(v.stamp->frame_number, ++number);
    const size_t picture = size_t{v.frame_width} * v.frame_height * 2;
    if (m.payload.size() != picture) {
      // Twice the head unit's slot for this frame size (width x height x 4).
      EXPECT_EQ(m.payload.size(), 4 * picture);
      EXPECT_EQ(be32(m.header, 8), 512 + 4 * picture);
      oversized = true;
    }
    if (v.orientation == 270) {
      EXPECT_EQ((std::array{v.frame_width, v.frame_height, v.screen_width, v.screen_height}),
                (std::array{360u, 640u, 1920u, 1080u}));
      turned = true;
    }
  }
  EXPECT_TRUE(turned);
  EXPECT_TRUE(oversized);
  v = read_video(link_, m);
  EXPECT_EQ(m.payload.size(), size_t{v.frame_width} * v.frame_height * 2) << "one only";
}

// The head unit's landscape toggle turns the phone: land mode 1 to 90 degrees, 2 back to
// 0. Turned, the mirror video keeps its portrait frame with the landscape picture in it.
TEST_F(PhoneVideoTest, LandModeRequestTurnsThePhone) {
  ASSERT_NO_FATAL_FAILURE(start_full_rate_video());
  HostLink::Message m;
  ASSERT_TRUE(read_video(link_, m).stamp);
  ASSERT_EQ(link_.write(control_request(5, 1)), 0);
  Video v;
  for (int i = 0; i < 10; ++i) {
    v = read_video(link_, m);
    if (v.orientation == 90) break;
  }
  ASSERT_EQ(v.orientation, 90u);
  EXPECT_EQ(
      (std::array{v.frame_width, v.frame_height, v.screen_width, v.screen_height, v.direction}),
      (std::array{360u, 640u, 1920u, 1080u, 1u}));
  ASSERT_TRUE(v.stamp) << "the upright picture is not in the frame turned back by 90";
  ASSERT_EQ(link_.write(control_request(5, 2)), 0);
  for (int i = 0; i < 10 && v.orientation != 0; ++i) v = read_video(link_, m);
  EXPECT_EQ(v.orientation, 0u);
  EXPECT_EQ(v.direction, 0u);
  EXPECT_TRUE(v.stamp);
}

// The rate knob spaces the frames' send times by the period at least (a lower bound
// only: a slow machine makes them later, never earlier).
TEST_F(PhoneVideoTest, FrameRateSpacesTheFrames) {
  ASSERT_NO_FATAL_FAILURE(start_full_rate_video());
  HostLink::Message m;
  ASSERT_TRUE(read_video(link_, m).stamp);
  phone_->set_frame_rate(40);               // 25 ms
  ASSERT_TRUE(read_video(link_, m).stamp);  // already queued at the change: not counted
  std::vector<uint64_t> times;
  for (int i = 0; i < 5; ++i) {
    const Video v = read_video(link_, m);
    ASSERT_TRUE(v.stamp);
    times.push_back(v.stamp->send_time_us);
  }
  for (size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 25000u) << i;
}

// A frame the head unit took only part of before the send timed out ends the app's link:
// no new frame follows that the head unit would read as the rest of the old one.
TEST_F(PhoneVideoTest, FrameCutShortEndsTheLink) {
  PhoneConfig config;
  config.video.fps = 0;
  config.send_timeout_ms = 200;
  ASSERT_NO_FATAL_FAILURE(bring_up_app(config));
  phone_->start_video();
  HostLink::Message m;
  ASSERT_TRUE(read_video(link_, m).stamp);
  std::vector<uint8_t> header;
  ASSERT_EQ(link_.read(header, 512), usb::kSuccess);  // the next frame's header only
  ASSERT_EQ(be32(header, 4), 1u);
  EXPECT_TRUE(phone_->wait_app_running(kWaitMs, false));
  EXPECT_EQ(phone_->frames_sent(), 1u);
  // What the endpoint's buffer took of the cut frame can still be read; nothing follows.
  std::vector<uint8_t> block;
  size_t left = 0;
  while (link_.read(block, 512, 100) == usb::kSuccess) {
    left += block.size();
    ASSERT_LE(left, usb::kDefaultEndpointBuffer);
    EXPECT_NE(std::memcmp(block.data(), "!BIN", 4), 0) << "a message after the cut frame";
  }
}

TEST_F(PhoneVideoTest, UnplugsAfterTheConfiguredFrames) {
  ASSERT_NO_FATAL_FAILURE(start_full_rate_video());
  phone_->set_unplug_after_frames(3);  // no frame is sent until the host reads it
  HostLink::Message m;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(read_video(link_, m).stamp);
  EXPECT_TRUE(phone_->wait_state(phonesim::PhoneState::kUnplugged, kWaitMs));
  EXPECT_EQ(phone_->frames_sent(), 3u);
  EXPECT_NE(link_.read_message(m, 200), usb::kSuccess);
}

}  // namespace
}  // namespace phonesim_test
