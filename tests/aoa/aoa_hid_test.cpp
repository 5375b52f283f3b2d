// HID set-up, events and unregistration of the accessory layer, against the simulated
// phone on the virtual bus.
#include <chrono>

#include "tests/aoa/aoa_hid_support.h"
#include "tests/phonesim/hid_test_descriptors.h"

namespace aoatest {
namespace {

using Clock = std::chrono::steady_clock;

int hid_init_for(int width, int height) {
  return if_aoa_hid_device_init(AOA_HID_X_RANGE_OFFSET, AOA_HID_Y_RANGE_OFFSET, width >> 8,
                                width & 0xFF, height >> 8, height & 0xFF);
}

class AoaHid : public AccessoryPhone {};

TEST_F(AoaHid, SetUpRegistersBothDevicesAndSendsTheirDescriptors) {
  struct Size {
    int width, height;
  };
  for (const Size s : {Size{1080, 1920}, Size{800, 480}, Size{65535, 1}}) {
    SCOPED_TRACE(testing::Message() << s.width << " x " << s.height);
    ASSERT_EQ(hid_init_for(s.width, s.height), 0);

    const auto registers = phone_->control_requests();
    std::vector<std::pair<uint16_t, uint16_t>> registered;  // (id, length)
    for (const auto& r : registers) {
      if (r.setup.request == AOA_REQ_REGISTER_HID)
        registered.emplace_back(r.setup.value, r.setup.index);
    }
    ASSERT_GE(registered.size(), 2u);
    EXPECT_EQ(registered[registered.size() - 2], (std::pair<uint16_t, uint16_t>{0, 577}));
    EXPECT_EQ(registered.back(), (std::pair<uint16_t, uint16_t>{1, 32}));

    const auto touch = requests(AOA_REQ_SET_HID_REPORT_DESC, AOA_HID_TOUCH_ID);
    const auto keys = requests(AOA_REQ_SET_HID_REPORT_DESC, AOA_HID_KEYS_ID);
    ASSERT_FALSE(touch.empty());
    ASSERT_FALSE(keys.empty());
    const auto want =
        hidtest::touch_descriptor(static_cast<uint16_t>(s.width), static_cast<uint16_t>(s.height));
    EXPECT_EQ(touch.back(), want);
    EXPECT_EQ(keys.back(), hidtest::kKeysDescriptor);
    std::vector<uint8_t> copy(AOA_HID_TOUCH_DESC_LEN);
    aoa_hid_touch_descriptor(copy.data());
    EXPECT_EQ(copy, want);

    // The phone read both with its own parser.
    const auto devices = phone_->hid_devices();
    ASSERT_EQ(devices.size(), 2u);
    for (const auto& d : devices) EXPECT_TRUE(d.layout) << d.error;
  }
}

TEST_F(AoaHid, RangesSitAt47And58PlusEveryBlock) {
  ASSERT_EQ(hid_init_for(1080, 1920), 0);
  const auto d = requests(AOA_REQ_SET_HID_REPORT_DESC, AOA_HID_TOUCH_ID).back();
  ASSERT_EQ(d.size(), 577u);
  for (size_t k = 0; k < 10; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(d[47 + 57 * k], 0x38);
    EXPECT_EQ(d[48 + 57 * k], 0x04);
    EXPECT_EQ(d[58 + 57 * k], 0x80);
    EXPECT_EQ(d[59 + 57 * k], 0x07);
  }
}

TEST_F(AoaHid, EventsAndUnregisterReachThePhone) {
  ASSERT_EQ(hid_init_for(1080, 1920), 0);
  const uint8_t home = 0x01;
  EXPECT_EQ(if_aoa_send_hid_event(AOA_HID_KEYS_ID, &home, 1), 1);
  ASSERT_TRUE(phone_->wait_hid_keys(1, 5000));
  EXPECT_EQ(phone_->hid_keys()[0].usage, phonesim::kHidUsageHome);

  EXPECT_EQ(if_aoa_unregister_hid(AOA_HID_KEYS_ID), 0);
  EXPECT_EQ(phone_->hid_devices().size(), 1u);
  // The phone refuses a report for a device it no longer has.
  EXPECT_EQ(if_aoa_send_hid_event(AOA_HID_KEYS_ID, &home, 1), usb::kErrorPipe);
  EXPECT_EQ(if_aoa_unregister_hid(AOA_HID_KEYS_ID), usb::kErrorPipe);

  // Arguments outside what a request can carry.
  EXPECT_EQ(if_aoa_send_hid_event(0, nullptr, 1), usb::kErrorInvalidParam);
  EXPECT_EQ(if_aoa_send_hid_event(0, &home, 0), usb::kErrorInvalidParam);
  EXPECT_EQ(if_aoa_send_hid_event(0, &home, AOA_HID_MAX_REPORT_LEN + 1), usb::kErrorInvalidParam);
  EXPECT_EQ(if_aoa_send_hid_event(-1, &home, 1), usb::kErrorInvalidParam);
}

TEST_F(AoaHid, NothingOpenOrBadOffsets) {
  EXPECT_EQ(aoa_hid_device_init(nullptr, 47, 58, 4, 0x38, 7, 0x80), -1);
  // An offset whose last block would run past the descriptor.
  EXPECT_EQ(if_aoa_hid_device_init(577 - 9 * 57 - 1, 58, 4, 0x38, 7, 0x80), -1);
  EXPECT_EQ(if_aoa_hid_device_init(47, -1, 4, 0x38, 7, 0x80), -1);
  if_usb_aoa_exit();
  EXPECT_EQ(hid_init_for(1080, 1920), -1);
  const uint8_t zero = 0;
  EXPECT_EQ(if_aoa_send_hid_event(AOA_HID_KEYS_ID, &zero, 1), usb::kErrorNoDevice);
  EXPECT_EQ(if_aoa_unregister_hid(AOA_HID_KEYS_ID), usb::kErrorNoDevice);
}

// A phone that never answers cannot hold the set-up: it fails within the bounded time and
// closes the accessory, so the session's next transfer fails too.
TEST_F(AoaHid, PhoneThatNeverAnswersFailsTheSetUpInBoundedTime) {
  phone_->set_control_delay_ms(-1);
  const auto start = Clock::now();
  EXPECT_EQ(hid_init_for(1080, 1920), -1);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(4 * AOA_CONTROL_TIMEOUT_MS));
  phone_->set_control_delay_ms(0);
  const uint8_t zero = 0;
  EXPECT_LT(if_aoa_send_hid_event(AOA_HID_KEYS_ID, &zero, 1), 0);
  uint8_t block[512] = {};
  int count = 0;
  EXPECT_LT(if_aoa_accessory_sendata2(block, 512, &count, 1), 0);
}

}  // namespace
}  // namespace aoatest
