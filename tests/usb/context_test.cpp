// Choice of the process's USB context and the names of result codes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "usb/usb_host.h"
#include "usb/virtual_bus.h"

namespace {

TEST(UsbContext, ErrorNames) {
  EXPECT_STREQ(usb::error_name(usb::kSuccess), "LIBUSB_SUCCESS");
  EXPECT_STREQ(usb::error_name(usb::kErrorTimeout), "LIBUSB_ERROR_TIMEOUT");
  EXPECT_STREQ(usb::error_name(usb::kErrorNoDevice), "LIBUSB_ERROR_NO_DEVICE");
  EXPECT_STREQ(usb::error_name(-42), "**UNKNOWN**");
}

// One test: the environment's choice is made once per process.
TEST(UsbContext, OverrideThenEnvironmentChoiceCachedOnce) {
  auto mine = usb::VirtualBus::create(7);
  usb::set_default_context(mine);
  EXPECT_EQ(usb::default_context(), mine);
  usb::set_default_context(nullptr);

  ASSERT_EQ(setenv("KSLINK_USB_BACKEND", "virtual", 1), 0);
  std::shared_ptr<usb::Context> seen[4];
  std::thread threads[4];
  for (int i = 0; i < 4; ++i)
    threads[i] = std::thread([&seen, i] { seen[i] = usb::default_context(); });
  for (auto& t : threads) t.join();
  const std::shared_ptr<usb::Context> shared = usb::VirtualBus::shared();
  for (const auto& s : seen) EXPECT_EQ(s, shared);

  ASSERT_EQ(setenv("KSLINK_USB_BACKEND", "libusb", 1), 0);
  EXPECT_EQ(usb::default_context(), shared);  // kept once created
  usb::set_default_context(mine);
  EXPECT_EQ(usb::default_context(), mine);  // an override comes first
  usb::set_default_context(nullptr);
  EXPECT_EQ(usb::default_context(), shared);
  unsetenv("KSLINK_USB_BACKEND");
}

}  // namespace
