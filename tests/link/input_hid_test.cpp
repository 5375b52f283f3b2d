// Touch and key input with HID input (capture mode 2): reports sent by the HID send thread
// to the simulated phone in accessory mode, checked as bytes and as the phone decoded them.
#include <chrono>

#include "libkslink/ks_link_event.h"
#include "libkslink/ks_link_input.h"
#include "tests/aoa/aoa_hid_support.h"
#include "tests/link/input_fake_env.h"
#include "tests/phonesim/hid_test_descriptors.h"

namespace inputtest {
namespace {

using kslink::InputKey;
using kslink::LinkInput;
using phonesim::PhoneTouch;
using Kind = PhoneTouch::Kind;

// Drives LinkInput against the simulated phone and compares two views of the same traffic: the raw
// report bytes the phone received and the touches or keys it decoded from them. Reports leave on
// another thread, so a test first waits for a decoded count and only then reads the logs. This
// limit bounds each such wait and is not a fixed delay.
constexpr int kWaitMs = 5000;

// Brings the phone up through the base class, then the input object in the order it needs:
// environment, session start, HID set-up with the screen size. Tests thus begin with set-up done
// and no HID initialisation pending.
class InputHid : public aoatest::AccessoryPhone {
 protected:
  void SetUp() override {
    AccessoryPhone::SetUp();
    // A failed assertion in the base SetUp returns only from that function, so without this check
    // the set-up would go on with no working phone.
    if (HasFatalFailure()) return;
    env_.set(2, {1080, 1920, 0});
    input_.session_start();
    ASSERT_EQ(input_.hid_device_init(1080, 1920), 0);
    EXPECT_FALSE(input_.hid_init_pending());
  }
  void TearDown() override {
    // Input stops first, while the accessory connection it sends reports over still exists.
    input_.shutdown();
    AccessoryPhone::TearDown();
  }
  std::vector<std::vector<uint8_t>> touch_reports() {
    return requests(AOA_REQ_SEND_HID_EVENT, AOA_HID_TOUCH_ID);
  }

  // Declared before input_, which holds a pointer to it: members are destroyed in reverse order,
  // so the environment outlives its user.
  FakeInputEnv env_;
  LinkInput input_{&env_};
};

void expect_touch(const PhoneTouch& t, Kind kind, int finger, int x, int y) {
  EXPECT_EQ(t.source, PhoneTouch::Source::kHid);
  EXPECT_EQ(t.kind, kind);
  EXPECT_EQ(t.finger, finger);
  EXPECT_EQ(t.x, x);
  EXPECT_EQ(t.y, y);
}

TEST_F(InputHid, FingerPressThenReleaseThenAllZeroReport) {
  ASSERT_EQ(input_.touch_press(540, 960, 1, 0), 0);
  ASSERT_TRUE(phone_->wait_hid_touches(1, kWaitMs));
  ASSERT_EQ(input_.touch_release(540, 960, 1, 0), 0);
  // The next press waits for the send in progress, which ends with the all-zero report.
  ASSERT_EQ(input_.touch_press(7, 8, 1, 1), 0);
  ASSERT_TRUE(phone_->wait_hid_touches(3, kWaitMs));
  const auto reports = touch_reports();
  // Four reports but three decoded touches: the all-zero report adds nothing to the phone's touch
  // log.
  ASSERT_EQ(reports.size(), 4u);
  // The contact id in a report is the finger index plus one: finger 0 goes as 1 here, and finger 1
  // goes as 2 in reports[3]. The state byte is 0x03 for a press and 0x00 for a lift.
  EXPECT_EQ(reports[0], hidtest::touch_report(0, 0x03, 1, 540, 960));
  EXPECT_EQ(reports[1], hidtest::touch_report(0, 0x00, 1, 540, 960));
  EXPECT_EQ(reports[2], std::vector<uint8_t>(60, 0));
  EXPECT_EQ(reports[3], hidtest::touch_report(0, 0x03, 2, 7, 8));
  const auto touches = phone_->hid_touches();
  ASSERT_EQ(touches.size(), 3u);
  expect_touch(touches[0], Kind::kDown, 0, 540, 960);
  expect_touch(touches[1], Kind::kUp, 0, 540, 960);
  expect_touch(touches[2], Kind::kDown, 1, 7, 8);
}

// A report carries only changed contacts: lifting one finger sends no all-zero report
// while another finger is still down, so the phone keeps that one down.
TEST_F(InputHid, LiftingOneFingerKeepsTheOtherDown) {
  ASSERT_EQ(input_.touch_press(100, 200, 2, 0), 0);
  ASSERT_EQ(input_.touch_press(300, 400, 2, 1), 0);
  // Both presses must have been decoded before the lift, so that index 2 of the log is certain to
  // be the lift.
  ASSERT_TRUE(phone_->wait_hid_touches(2, kWaitMs));
  ASSERT_EQ(input_.touch_release(100, 200, 2, 0), 0);
  ASSERT_TRUE(phone_->wait_hid_touches(3, kWaitMs));
  // A move of the held finger goes through the same send thread after the lift's report.
  ASSERT_EQ(input_.touch_move(301, 401, 1, 1), 0);
  ASSERT_TRUE(phone_->wait_hid_touches(4, kWaitMs));
  const auto touches = phone_->hid_touches();
  ASSERT_EQ(touches.size(), 4u);
  expect_touch(touches[2], Kind::kUp, 0, 100, 200);
  expect_touch(touches[3], Kind::kMove, 1, 301, 401);
  const auto down = phone_->hid_contacts_down();
  ASSERT_EQ(down.size(), 1u);
  // Contact id 2 is finger 1, the one still held.
  EXPECT_EQ(down[0].contact_id, 2);
}

TEST_F(InputHid, TenContactsAtOnceAndNoEleventh) {
  for (int f = 0; f < 10; ++f) ASSERT_EQ(input_.touch_press(100 + f, 200 + f, 1, f), 0);
  // Finger indexes run from 0 to 9; index 10 is refused at once and adds no contact.
  EXPECT_EQ(input_.touch_press(1, 1, 1, 10), -1);
  ASSERT_TRUE(phone_->wait_hid_touches(10, kWaitMs));
  const auto down = phone_->hid_contacts_down();
  ASSERT_EQ(down.size(), 10u);
  for (const auto& c : down) {
    // Finger f was pressed at (100 + f, 200 + f) and has contact id f + 1, so contact 10 must be
    // at (109, 209). Checking by id makes the order of the list irrelevant.
    EXPECT_EQ(c.x, 100 + c.contact_id - 1);
    EXPECT_EQ(c.y, 200 + c.contact_id - 1);
  }
}

TEST_F(InputHid, PointIsFlippedInEveryCall) {
  struct Case {
    uint32_t orientation, width, height;
  };
  for (const Case c : {Case{270, 1920, 1080}, Case{180, 1080, 1920}}) {
    SCOPED_TRACE(c.orientation);
    env_.set(2, {c.width, c.height, c.orientation});
    // The phone's log runs on across both cases, so the second one starts at index 2 rather than
    // 0.
    const size_t before = phone_->hid_touches().size();
    ASSERT_EQ(input_.touch_press(100, 200, 1, 0), 0);
    ASSERT_EQ(input_.touch_release(100, 200, 1, 0), 0);
    ASSERT_TRUE(phone_->wait_hid_touches(before + 2, kWaitMs));
    const auto touches = phone_->hid_touches();
    // The expected point is 1080 - 100 = 980 and 1920 - 200 = 1720 in both cases, although the 270
    // case gives the screen as 1920 by 1080. The lift must be flipped like the press, or the
    // contact would jump as it ends.
    expect_touch(touches[before], Kind::kDown, 0, 980, 1720);
    expect_touch(touches[before + 1], Kind::kUp, 0, 980, 1720);
  }
}

// A press or lift still waiting for its report is not overwritten by the opposite change:
// the phone sees every quick tap, also when it answers slowly.
TEST_F(InputHid, QuickTapsReachThePhoneWhole) {
  // The slow answer keeps a report in progress while the next calls arrive, which is when a
  // pending change could be overwritten.
  phone_->set_control_delay_ms(20);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(input_.touch_press(10 + i, 10, 1, 0), 0);
    ASSERT_EQ(input_.touch_release(10 + i, 10, 1, 0), 0);
  }
  ASSERT_TRUE(phone_->wait_hid_touches(6, kWaitMs));
  const auto touches = phone_->hid_touches();
  ASSERT_EQ(touches.size(), 6u);
  // Three taps give six touches in strict alternation: even indexes are presses, odd ones lifts.
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(touches[i].kind, i % 2 == 0 ? Kind::kDown : Kind::kUp);
}

// Each key has its own bit in the byte, and a release is the byte 0x00, which does not say which
// key was let go. That is why the usage is checked on the press alone.
TEST_F(InputHid, KeysGoAsOneByteReports) {
  struct Case {
    InputKey key;
    uint8_t byte;
    uint32_t usage;
  };
  const Case cases[] = {{InputKey::kHome, 0x01, phonesim::kHidUsageHome},
                        {InputKey::kBack, 0x02, phonesim::kHidUsageBack},
                        {InputKey::kMenu, 0x04, phonesim::kHidUsageMenu}};
  size_t keys = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.byte);
    ASSERT_EQ(input_.key(c.key, 1), 0);
    ASSERT_EQ(input_.key(c.key, 0), 0);
    // The logs grow by a press and a release per key, so the newest pair is at keys - 2 and keys -
    // 1; for the second key these are 2 and 3.
    keys += 2;
    ASSERT_TRUE(phone_->wait_hid_keys(keys, kWaitMs));
    const auto reports = requests(AOA_REQ_SEND_HID_EVENT, AOA_HID_KEYS_ID);
    ASSERT_EQ(reports.size(), keys);
    EXPECT_EQ(reports[keys - 2], std::vector<uint8_t>{c.byte});
    EXPECT_EQ(reports[keys - 1], std::vector<uint8_t>{0x00});
    const auto decoded = phone_->hid_keys();
    EXPECT_EQ(decoded[keys - 2].usage, c.usage);
    EXPECT_TRUE(decoded[keys - 2].pressed);
    EXPECT_FALSE(decoded[keys - 1].pressed);
  }
  const auto phone_keys = phone_->keys();  // the key log of both input paths
  ASSERT_EQ(phone_keys.size(), keys);
  EXPECT_EQ(phone_keys[0].source, phonesim::PhoneKey::Source::kHid);
  EXPECT_EQ(phone_keys[0].key, phonesim::PhoneKey::Key::kHome);
  EXPECT_TRUE(env_.blocks().empty());  // nothing went as event messages
}

TEST_F(InputHid, KeyFailsWhenThePhoneIsGone) {
  phone_->unplug();
  EXPECT_EQ(input_.key(InputKey::kHome, 1), -1);
}

TEST_F(InputHid, SetUpAPhoneNeverAnswersFailsInBoundedTime) {
  // SetUp has already completed the HID set-up; a new session makes it pending again so that it
  // can be tried against a mute phone.
  input_.session_end();
  input_.session_start();
  ASSERT_TRUE(input_.hid_init_pending());
  // With -1 the phone does not answer control requests at all, so only the timeouts can end the
  // set-up.
  phone_->set_control_delay_ms(-1);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(input_.hid_device_init(1080, 1920), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - start,
            std::chrono::milliseconds(4 * AOA_CONTROL_TIMEOUT_MS));
  // A failed set-up stays pending rather than counting as done.
  EXPECT_TRUE(input_.hid_init_pending());
  EXPECT_EQ(input_.hid_device_init(0, 1920), -1);
  EXPECT_EQ(input_.hid_device_init(1080, 70000), -1);
}

// The C entry points reach the process's input object.
TEST_F(InputHid, EntryPointsForwardToTheProcessInput) {
  // The fixture's own input object is stopped first, so that only the process-wide one drives the
  // phone. TearDown shuts the fixture's object down a second time.
  input_.shutdown();
  LinkInput& in = kslink::link_input();
  in.attach(&env_);
  EXPECT_EQ(kl_input_touchevent_press(540, 960, 1, 0), -1);  // not ready yet
  ASSERT_EQ(kl_aoa_input_init(), 0);
  ASSERT_EQ(kl_input_hid_device_init(1080, 1920), 0);
  EXPECT_EQ(kl_input_touchevent_press(540, 960, 1, 0), 0);
  ASSERT_TRUE(phone_->wait_hid_touches(1, kWaitMs));
  EXPECT_EQ(kl_input_touchevent_move(541, 961, 1, 0), 0);
  ASSERT_TRUE(phone_->wait_hid_touches(2, kWaitMs));
  EXPECT_EQ(kl_input_touchevent_release(541, 961, 1, 0), 0);
  ASSERT_TRUE(phone_->wait_hid_touches(3, kWaitMs));
  // The press at index 0 was only waited for; the move and the lift after it are compared in full.
  const auto touches = phone_->hid_touches();
  expect_touch(touches[1], Kind::kMove, 0, 541, 961);
  expect_touch(touches[2], Kind::kUp, 0, 541, 961);
  EXPECT_EQ(kl_input_home_key_event(1), 0);
  EXPECT_EQ(kl_input_back_key_event(1), 0);
  EXPECT_EQ(kl_input_menu_key_event(1), 0);
  ASSERT_TRUE(phone_->wait_hid_keys(3, kWaitMs));
  in.shutdown();
  // The process's object lives on after this test while env_ does not, so the pointer must be
  // taken back here. The key call below shows that a detached object answers -1.
  in.attach(nullptr);
  EXPECT_EQ(kl_input_home_key_event(0), -1);
}

}  // namespace
}  // namespace inputtest
