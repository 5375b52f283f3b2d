// Touch and key event messages from the head unit as the phone decodes them, and the
// touches drawn into the picture it sends.
#include <gtest/gtest.h>

#include "phonesim/phone.h"
#include "phonesim/test_picture.h"
#include "tests/phonesim/host_side.h"

namespace phonesim_test {
namespace {

using phonesim::PhoneConfig;
using phonesim::PhoneKey;
using phonesim::PhoneTouch;
using PhoneInputTest = PhoneAppFixture;

struct Record {
  uint16_t type, v1, v2, v3, v4;
};

void put16(std::span<uint8_t> b, size_t off, uint16_t v) {
  b[off] = static_cast<uint8_t>(v >> 8);
  b[off + 1] = static_cast<uint8_t>(v);
}

// An event message as the head unit builds it: count at 64, the records, then the screen
// width and height.
std::vector<uint8_t> events(uint32_t type, std::vector<Record> records, uint32_t width,
                                   uint32_t height, size_t count_override = SIZE_MAX) {
  const size_t count = count_override == SIZE_MAX ? records.size() : count_override;
  auto b = header_block(type, 512, static_cast<uint32_t>(2 + 10 * records.size()), 0, 1);
  put16(b, 64, static_cast<uint16_t>(count));
  size_t at = 66;
  for (const Record& r : records) {
    for (uint16_t v : {r.type, r.v1, r.v2, r.v3, r.v4}) {
      put16(b, at, v);
      at += 2;
    }
  }
  put32(b, at, width);
  put32(b, at + 4, height);
  return b;
}

TEST_F(PhoneInputTest, DecodesTouchAndKeyEventMessages) {
  ASSERT_NO_FATAL_FAILURE(bring_up_app());
  using Kind = PhoneTouch::Kind;
  using Key = PhoneKey::Key;
  struct Case {
    const char* name;
    std::vector<uint8_t> message;
    bool decoded;
    std::vector<std::tuple<Kind, int, int, int>> touches;  // kind, finger, x, y
    std::vector<std::pair<Key, bool>> keys;
  } cases[] = {
      // The Home key with event messages: count 1, a type-3 record with value 1.
      {"home press", events(2, {{3, 1, 0, 0, 0}}, 1080, 1920), true, {}, {{Key::kHome, true}}},
      {"back release", events(9, {{4, 0, 0, 0, 0}}, 1080, 1920), true, {}, {{Key::kBack, false}}},
      // (100, 200) at orientation 270 on a 1920 x 1080 screen arrives as (980, 1720), with
      // the screen words in the picture's orientation (H, W).
      {"touch at 270", events(2, {{0x8000, 980, 1720, 1, 0}}, 1080, 1920), true,
       {{Kind::kDown, 0, 980, 1720}}, {}},
      {"move and up, two records",
       events(9, {{0x8001, 10, 20, 1, 3}, {0x8002, 11, 21, 1, 3}}, 800, 480), true,
       {{Kind::kMove, 3, 10, 20}, {Kind::kUp, 3, 11, 21}}, {}},
      {"menu and an unknown record", events(2, {{5, 1, 0, 0, 0}, {77, 1, 2, 3, 4}}, 1, 2),
       true, {}, {{Key::kMenu, true}}},
      // The count at the block's end: 43 records and the screen words fit, 44 would pass it.
      {"count 43", events(2, {}, 0, 0, 43), true, {}, {}},
      {"count 44", events(2, {}, 0, 0, 44), false, {}, {}},
  };
  size_t decoded = 0;
  size_t rejected = phone_->rejected_blocks();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t touches_before = phone_->touches().size(), keys_before = phone_->keys().size();
    ASSERT_EQ(link_.write(c.message), 0);
    // A version request behind it: once answered, the message has been handled.
    ASSERT_EQ(link_.write(control_request(3, 0)), 0);
    HostLink::Message m;
    ASSERT_EQ(link_.read_message(m), usb::kSuccess);
    if (!c.decoded) {
      EXPECT_EQ(phone_->rejected_blocks(), ++rejected);
      continue;
    }
    const auto messages = phone_->received_event_messages();
    ASSERT_EQ(messages.size(), ++decoded);
    const auto& e = messages.back();
    EXPECT_EQ(e.type, be32(c.message, 4));
    EXPECT_EQ(e.body_length, be32(c.message, 20));
    EXPECT_EQ(e.screen_width, be32(c.message, 66 + 10 * e.records.size()));
    EXPECT_EQ(e.screen_height, be32(c.message, 70 + 10 * e.records.size()));

    const auto touches = phone_->touches();
    ASSERT_EQ(touches.size(), touches_before + c.touches.size());
    for (size_t i = 0; i < c.touches.size(); ++i) {
      const PhoneTouch& t = touches[touches_before + i];
      EXPECT_EQ(t.source, PhoneTouch::Source::kEventMessage);
      EXPECT_EQ(std::tuple(t.kind, t.finger, t.x, t.y), c.touches[i]);
    }
    const auto keys = phone_->keys();
    ASSERT_EQ(keys.size(), keys_before + c.keys.size());
    for (size_t i = 0; i < c.keys.size(); ++i) {
      EXPECT_EQ(keys[keys_before + i].source, PhoneKey::Source::kEventMessage);
      EXPECT_EQ(std::pair(keys[keys_before + i].key, keys[keys_before + i].pressed), c.keys[i]);
    }
  }
  EXPECT_EQ(phone_->received_event_messages().size(), decoded);
}

// A touch is drawn into the picture at its place, scaled from the screen to the frame.
TEST_F(PhoneInputTest, TouchesAreDrawnIntoThePicture) {
  PhoneConfig config;
  config.video.fps = 0;  // frame 360 x 640 of a 1080 x 1920 screen
  ASSERT_NO_FATAL_FAILURE(bring_up_app(config));
  ASSERT_EQ(link_.write(events(2, {{0x8000, 540, 1500, 1, 0}}, 1080, 1920)), 0);
  ASSERT_TRUE(phone_->wait_event_messages(1, kWaitMs));
  phone_->start_video();
  HostLink::Message m;
  ASSERT_EQ(link_.read_message(m), usb::kSuccess);
  ASSERT_EQ(be32(m.header, 4), 1u);
  ASSERT_EQ(m.payload.size(), 360u * 640u * 2u);
  const size_t at = (size_t{500} * 360 + 180) * 2;  // (540, 1500) / 3
  EXPECT_EQ(m.payload[at] | (m.payload[at + 1] << 8), 0xF800) << "a red marker";
}

}  // namespace
}  // namespace phonesim_test
