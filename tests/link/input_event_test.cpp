// Touch and key input: the orientation flip, the HID contact slots, the 512-byte event
// message, and the event-message path with its move coalescing, through a stand-in session.
#include <gtest/gtest.h>

#include <thread>

#include "libkslink/ks_link_input.h"
#include "libkslink/ks_link_input_report.h"
#include "tests/link/input_fake_env.h"

namespace inputtest {
namespace {

using kslink::EventMessage;
using kslink::HidContacts;
using kslink::InputKey;
using kslink::InputScreen;
using kslink::LinkInput;
using kslink::Point16;

TEST(InputFlip, Table) {
  struct Case {
    uint32_t orientation, width, height;
    int x, y;
    Point16 want;
  };
  const Case cases[] = {
      {270, 1920, 1080, 100, 200, {980, 1720}},
      {180, 1080, 1920, 100, 200, {980, 1720}},
      {0, 1080, 1920, 100, 200, {100, 200}},
      {90, 1920, 1080, 100, 200, {100, 200}},
      {270, 1920, 1080, 0, 0, {1080, 1920}},
      {180, 1080, 1920, 1080, 1920, {0, 0}},
      {270, 1920, 1080, 1100, 0, {static_cast<uint16_t>(1080 - 1100), 1920}},  // cut to 16 bits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.orientation << " (" << c.x << "," << c.y << ")");
    const Point16 p = kslink::flip_point(c.x, c.y, {c.width, c.height, c.orientation});
    EXPECT_EQ(p.x, c.want.x);
    EXPECT_EQ(p.y, c.want.y);
  }
}

std::vector<uint8_t> entry(const HidContacts& c, int slot) {
  const auto r = c.report();
  return {r.begin() + 6 * slot, r.begin() + 6 * slot + 6};
}

TEST(InputHidSlots, FingerZeroPressAndRelease) {
  HidContacts c;
  ASSERT_EQ(c.place(1, 0, 540, 960), 0);
  EXPECT_EQ(entry(c, 0), (std::vector<uint8_t>{0x03, 0x01, 0x1C, 0x02, 0xC0, 0x03}));
  for (int s = 1; s < 10; ++s) EXPECT_EQ(entry(c, s), std::vector<uint8_t>(6, 0));
  EXPECT_FALSE(c.all_free());
  ASSERT_EQ(c.place(0, 0, 540, 960), 0);
  EXPECT_EQ(entry(c, 0), (std::vector<uint8_t>{0x00, 0x01, 0x1C, 0x02, 0xC0, 0x03}));
  EXPECT_TRUE(c.all_free());
  EXPECT_TRUE(c.hides_change(0, 1));  // a press now would hide the unsent lift
  EXPECT_FALSE(c.hides_change(0, 0));
  c.clear_report();
  EXPECT_FALSE(c.hides_change(0, 1));
  ASSERT_EQ(c.place(1, 0, 1, 1), 0);
  EXPECT_TRUE(c.hides_change(0, 0));   // a lift now would hide the unsent press
  EXPECT_FALSE(c.hides_change(0, 1));  // a move may replace it
}

TEST(InputHidSlots, TenContactsFillTheTable) {
  HidContacts c;
  for (int f = 0; f < 10; ++f) ASSERT_EQ(c.place(1, f, 10 * f, 20 * f), 0) << f;
  EXPECT_EQ(c.place(1, 10, 1, 1), -1);  // an eleventh contact finds no slot
  EXPECT_EQ(c.place(1, 4, 7, 7), 0);    // a held contact keeps its own slot
  EXPECT_EQ(entry(c, 4)[2], 7);
  ASSERT_EQ(c.place(0, 3, 0, 0), 0);  // a lift frees its slot for the next contact
  EXPECT_EQ(c.slot_for(10), 3);
  EXPECT_EQ(c.place(1, -1, 0, 0), -1);
  EXPECT_EQ(c.place(1, 255, 0, 0), -1);
}

// A contact that lifts and presses again before a report went out takes the lowest free
// entry; its unsent lift in the old entry still counts, or the phone would read the press
// as a move and then the lift.
TEST(InputHidSlots, UnsentLiftInAnotherEntryIsNotHidden) {
  HidContacts c;
  ASSERT_EQ(c.place(1, 0, 1, 1), 0);  // slot 0
  ASSERT_EQ(c.place(1, 1, 2, 2), 0);  // slot 1
  ASSERT_EQ(c.place(0, 0, 1, 1), 0);
  c.clear_report();                   // sent: slot 0 free, finger 1 down in slot 1
  ASSERT_EQ(c.place(0, 1, 2, 2), 0);  // finger 1 lifts, not yet sent
  EXPECT_EQ(c.slot_for(1), 0);        // a new press would land in slot 0
  EXPECT_TRUE(c.hides_change(1, 1));
  EXPECT_FALSE(c.hides_change(0, 1));  // another finger is free to press
  c.clear_report();
  EXPECT_FALSE(c.hides_change(1, 1));
}

TEST(InputEventMessage, KnownBytes) {
  EventMessage m;
  ASSERT_EQ(m.add({kslink::kEventTouchDown, 540, 960, 1, 0}), 1);
  for (bool capture : {false, true}) {
    SCOPED_TRACE(capture);
    const auto span = m.finish(capture, 1080, 1920);
    Block b;
    std::copy(span.begin(), span.end(), b.begin());
    Block want{};
    const auto type = static_cast<uint8_t>(capture ? 9 : 2);
    // clang-format off
    const uint8_t head[] = {
        '!', 'B', 'I', 'N',
        0, 0, 0, type,  // message type
        0, 0, 2, 0,     // total length 512
        0, 0, 2, 0,     // block length 512
        0, 0, 0, 64,    // header length
        0, 0, 0, 12,    // body length: count and one record
        0, 0, 0, 0,
        0, 0, 0, 1,     // subtype
    };
    // clang-format on
    std::copy(std::begin(head), std::end(head), want.begin());
    for (int i = 32; i < 64; ++i) want[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
    // clang-format off
    const uint8_t body[] = {
        0, 1,                                                   // count
        0x80, 0x00, 0x02, 0x1C, 0x03, 0xC0, 0x00, 0x01, 0, 0,  // down at (540, 960), 1, finger 0
        0, 0, 0x04, 0x38, 0, 0, 0x07, 0x80,                     // width 1080, height 1920
    };
    // clang-format on
    std::copy(std::begin(body), std::end(body), want.begin() + 64);
    EXPECT_EQ(b, want);
  }
}

TEST(InputEventMessage, RecordsAndScreenSizeStayInsideTheBlock) {
  EventMessage m;
  for (int i = 1; i <= 43; ++i) ASSERT_EQ(m.add({3, 1, 0, 0, 0}), i);
  EXPECT_EQ(m.add({3, 1, 0, 0, 0}), -1);  // its screen size would pass byte 512
  const auto b = m.finish(false, 0xAABBCCDD, 0x11223344);
  EXPECT_EQ(b[496], 0xAA);  // right after the 43 records
  EXPECT_EQ(b[503], 0x44);
  for (size_t i = 504; i < 512; ++i) EXPECT_EQ(b[i], 0);
}

class InputEventPath : public ::testing::Test {
 protected:
  void SetUp() override { input_.session_start(); }
  FakeInputEnv env_;
  LinkInput input_{&env_};
};

TEST(InputReady, EveryEntryPointRefusesWhileNotReady) {
  FakeInputEnv env;
  LinkInput input(&env);
  auto all_refused = [&] {
    EXPECT_EQ(input.touch_press(1, 1, 1, 0), -1);
    EXPECT_EQ(input.touch_move(1, 1, 1, 0), -1);
    EXPECT_EQ(input.touch_release(1, 1, 1, 0), -1);
    for (InputKey k : {InputKey::kHome, InputKey::kBack, InputKey::kMenu}) {
      EXPECT_EQ(input.key(k, 1), -1);
    }
  };
  all_refused();
  input.session_start();
  EXPECT_EQ(input.touch_press(1, 1, 1, 0), 0);
  input.session_end();
  all_refused();
  env.set(2, {1080, 1920, 0});
  all_refused();
  EXPECT_EQ(env.blocks().size(), 1u);
}

TEST_F(InputEventPath, KeysSendOneRecordEach) {
  struct Case {
    InputKey key;
    int press;
    Record want;
  };
  const Case cases[] = {
      {InputKey::kHome, 1, {3, 1, 0, 0, 0}},
      {InputKey::kHome, 0, {3, 0, 0, 0, 0}},
      {InputKey::kBack, 1, {4, 1, 0, 0, 0}},
      {InputKey::kMenu, 0, {5, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    env_.clear();
    ASSERT_EQ(input_.key(c.key, c.press), 0);
    const auto blocks = env_.blocks();
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(be32(blocks[0], 4), 2u);    // touch message
    EXPECT_EQ(be32(blocks[0], 20), 12u);  // body length
    EXPECT_EQ(be16(blocks[0], 64), 1u);   // count
    EXPECT_EQ(record_of(blocks[0]), c.want);
  }
}

TEST_F(InputEventPath, PointFlipsOnlyInCaptureModeOne) {
  struct Case {
    uint32_t mode, orientation, width, height;
    bool capture;
    Record want;
    uint32_t size_words[2];
    uint32_t type;
  };
  const Case cases[] = {
      {1, 270, 1920, 1080, false, {0x8000, 980, 1720, 1, 0}, {1080, 1920}, 2},
      {1, 180, 1080, 1920, false, {0x8000, 980, 1720, 1, 0}, {1080, 1920}, 2},
      {0, 270, 1920, 1080, false, {0x8000, 100, 200, 1, 0}, {1080, 1920}, 2},
      {3, 0, 1080, 1920, true, {0x8000, 100, 200, 1, 0}, {1080, 1920}, 9},
      {1, 90, 1920, 1080, false, {0x8000, 100, 200, 1, 0}, {1080, 1920}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " at " << c.orientation);
    env_.clear();
    env_.set(c.mode, {c.width, c.height, c.orientation}, c.capture);
    ASSERT_EQ(input_.touch_press(100, 200, 1, 0), 0);
    const auto blocks = env_.blocks();
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(be32(blocks[0], 4), c.type);
    EXPECT_EQ(record_of(blocks[0]), c.want);
    EXPECT_EQ(be32(blocks[0], 76), c.size_words[0]);
    EXPECT_EQ(be32(blocks[0], 80), c.size_words[1]);
  }
}

TEST_F(InputEventPath, NothingSentWithoutScreenSizeOrWhenTheSendFails) {
  env_.set(0, {0, 0, 0});
  EXPECT_EQ(input_.touch_press(1, 1, 1, 0), -1);
  EXPECT_EQ(input_.key(InputKey::kHome, 1), -1);
  EXPECT_TRUE(env_.blocks().empty());
  env_.set(0, {1080, 1920, 0});
  env_.set_result(-7);
  EXPECT_EQ(input_.touch_release(1, 1, 1, 0), -1);
}

// A move while one is in flight is dropped; the release still goes, after the move.
TEST_F(InputEventPath, MovesCoalesceToOneInFlight) {
  ASSERT_EQ(input_.touch_press(10, 10, 1, 0), 0);
  env_.set_gate(false);
  ASSERT_EQ(input_.touch_move(20, 20, 1, 0), 0);
  ASSERT_TRUE(env_.wait_started(2));  // the move thread is sending the first move
  ASSERT_EQ(input_.touch_move(30, 30, 1, 0), 0);
  ASSERT_EQ(input_.touch_move(40, 40, 1, 0), 0);
  std::thread release([&] { EXPECT_EQ(input_.touch_release(50, 50, 1, 0), 0); });
  env_.set_gate(true);
  release.join();
  const auto blocks = env_.blocks();
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(record_of(blocks[0]), (Record{0x8000, 10, 10, 1, 0}));
  EXPECT_EQ(record_of(blocks[1]), (Record{0x8001, 20, 20, 1, 0}));
  EXPECT_EQ(record_of(blocks[2]), (Record{0x8002, 50, 50, 1, 0}));
  // With nothing in flight, the next move goes again.
  ASSERT_EQ(input_.touch_move(60, 60, 1, 0), 0);
  ASSERT_TRUE(env_.wait_blocks(4));
  EXPECT_EQ(record_of(env_.blocks()[3]), (Record{0x8001, 60, 60, 1, 0}));
}

TEST(InputLifecycle, StartEndAndShutdownRepeat) {
  FakeInputEnv env;
  {
    LinkInput input(&env);
    input.session_start();
    input.session_start();
    EXPECT_EQ(input.touch_move(5, 5, 1, 0), 0);
    input.session_end();
    input.session_end();
    EXPECT_TRUE(input.hid_init_pending());
    input.session_start();
    input.shutdown();
    input.shutdown();
    EXPECT_EQ(input.touch_press(1, 1, 1, 0), -1);
    input.session_start();  // a running session at destruction is stopped and joined
    EXPECT_EQ(input.touch_move(6, 6, 1, 0), 0);
  }
  LinkInput detached;
  detached.session_start();
  EXPECT_EQ(detached.touch_press(1, 1, 1, 0), -1);  // no session to send through
}

}  // namespace
}  // namespace inputtest
