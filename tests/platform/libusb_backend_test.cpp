// The libusb backend without a USB device: start, device list, hot-plug thread life.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "usb/usb_host.h"

namespace {

class LibusbBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int result = 1;
    context_ = usb::make_libusb_context(&result);
    if (!context_) {
      // No USB host here: the failure must come with a libusb error code.
      EXPECT_LT(result, 0);
      GTEST_SKIP() << "libusb cannot start here: " << result;
    }
    EXPECT_EQ(result, 0);
  }

  std::shared_ptr<usb::Context> context_;
};

TEST_F(LibusbBackendTest, ListsDevicesWithDescriptors) {
  EXPECT_STREQ(context_->backend_name(), "libusb");
  std::vector<std::shared_ptr<usb::Device>> devices;
  ASSERT_EQ(context_->get_device_list(devices), usb::kSuccess);
  for (const auto& device : devices) {
    usb::DeviceDescriptor descriptor;
    EXPECT_EQ(device->get_device_descriptor(descriptor), usb::kSuccess);
  }
  // Devices may outlive the context that listed them.
  context_.reset();
  devices.clear();
}

TEST_F(LibusbBackendTest, HotplugThreadStartsAndStops) {
  EXPECT_EQ(context_->hotplug_register(nullptr), usb::kErrorInvalidParam);
  const int first = context_->hotplug_register([](const auto&, usb::HotplugEvent) {});
  if (first == usb::kErrorNotSupported) GTEST_SKIP() << "no hot-plug support";
  ASSERT_GT(first, 0);
  const int second = context_->hotplug_register([](const auto&, usb::HotplugEvent) {});
  ASSERT_GT(second, 0);
  EXPECT_NE(first, second);
  context_->hotplug_deregister(first);
  context_->hotplug_deregister(first);  // twice is harmless
  // Destroyed with a callback still registered: the event thread is stopped and joined.
  context_.reset();

  // A context built again works the same.
  context_ = usb::make_libusb_context();
  ASSERT_TRUE(context_);
  const int again = context_->hotplug_register([](const auto&, usb::HotplugEvent) {});
  EXPECT_GT(again, 0);
  context_->hotplug_deregister(again);
}

}  // namespace
