// Small stand-in devices for the accessory layer's tests: a phone model for the virtual bus
// and a fixture that installs a fresh bus as the process's USB context.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "libaoa/usb_aoa.h"
#include "libaoa/usb_aoa_state.h"
#include "usb/virtual_bus.h"

namespace aoatest {

constexpr int kStall = -1;  // protocol answer: stall the get-protocol request

struct PhoneSpec {
  uint16_t vid = 0x1234;
  uint16_t pid = 0x5678;
  int protocol = 2;  // answer to get protocol, or kStall
  std::string manufacturer = "Maker";
  std::string product = "Phone";
  std::string serial = "SER123";
  int initial_configuration = 1;
  std::vector<int> kernel_driver_on;  // interfaces with an active kernel driver
};

// Interface numbers of the accessory-mode configuration built by accessory_config().
constexpr int kIfAccessory = 0;
constexpr int kIfAdb = 1;
constexpr int kIfAudioStreaming = 3;

// The configuration a phone offers in accessory mode for an accessory product id.
inline usb::ConfigDescriptor accessory_config(uint16_t pid) {
  const int fn = aoa::function_value(pid);
  usb::ConfigDescriptor c;
  auto add = [&](uint8_t number, std::vector<usb::InterfaceDescriptor> alts) {
    for (auto& a : alts) a.bInterfaceNumber = number;
    c.interfaces.push_back(usb::Interface{std::move(alts)});
  };
  if (fn & AOA_FUNCTION_ACCESSORY) {
    add(kIfAccessory, {{0, 0, 0xFF, 0xFF, 0, {{0x81, 2, 512, 0}, {0x01, 2, 512, 0}}}});
  }
  if (fn & AOA_FUNCTION_ADB) {
    add(kIfAdb, {{0, 0, 0xFF, 0x42, 1, {{0x82, 2, 512, 0}, {0x02, 2, 512, 0}}}});
  }
  if (fn & AOA_FUNCTION_AUDIO) {
    add(2, {{0, 0, 1, 1, 0, {}}});  // audio control
    add(kIfAudioStreaming, {{0, 0, 1, 2, 0, {}}, {0, 1, 1, 2, 0, {{0x83, 0x0D, 192, 1}}}});
  }
  return c;
}

// A phone in normal mode (a vendor interface and an ADB interface) or, with an accessory
// product id, in accessory mode. Answers get protocol and accepts the other AOA requests.
class PhoneModel : public usb::DeviceModel {
 public:
  explicit PhoneModel(PhoneSpec spec) : spec_(std::move(spec)) {}

  usb::DeviceDescriptor device_descriptor() override {
    usb::DeviceDescriptor d;
    d.idVendor = spec_.vid;
    d.idProduct = spec_.pid;
    d.iManufacturer = 1;
    d.iProduct = 2;
    d.iSerialNumber = 3;
    return d;
  }
  usb::ConfigDescriptor config_descriptor() override {
    if (aoa::is_accessory_pid(spec_.vid, spec_.pid)) return accessory_config(spec_.pid);
    usb::ConfigDescriptor c;
    c.interfaces.push_back({{{0, 0, 0xFF, 0xFF, 0, {{0x81, 2, 512, 0}, {0x01, 2, 512, 0}}}}});
    c.interfaces.push_back({{{1, 0, 0xFF, 0x42, 1, {{0x82, 2, 512, 0}, {0x02, 2, 512, 0}}}}});
    return c;
  }
  std::string string_descriptor(uint8_t index) override {
    switch (index) {
      case 1:
        return spec_.manufacturer;
      case 2:
        return spec_.product;
      case 3:
        return spec_.serial;
      default:
        return {};
    }
  }
  int control(const usb::ControlSetup& setup, std::span<uint8_t> data) override {
    if (setup.request == AOA_REQ_GET_PROTOCOL) {
      if (spec_.protocol == kStall || data.size() < 2) return usb::kErrorPipe;
      data[0] = static_cast<uint8_t>(spec_.protocol & 0xFF);
      data[1] = static_cast<uint8_t>(spec_.protocol >> 8);
      return 2;
    }
    if (setup.request >= AOA_REQ_SEND_STRING && setup.request <= AOA_REQ_SET_AUDIO_MODE) {
      return static_cast<int>(data.size());
    }
    return usb::kErrorPipe;
  }
  int initial_configuration() override { return spec_.initial_configuration; }
  int kernel_driver_active(int interface_number) override {
    for (int i : spec_.kernel_driver_on) {
      if (i == interface_number) return 1;
    }
    return 0;
  }

 private:
  const PhoneSpec spec_;
};

// A fresh virtual bus as the process's USB context, the accessory layer initialised on it,
// and everything dropped again afterwards.
class AoaBus : public testing::Test {
 protected:
  void SetUp() override {
    aoa::layer().reset();
    bus_ = usb::VirtualBus::create();
    usb::set_default_context(bus_);
    ASSERT_EQ(if_usb_init(), 0);
  }
  void TearDown() override {
    if_usb_aoa_exit();
    if_usb_exit();
    aoa::layer().reset();
    usb::set_default_context(nullptr);
  }

  std::shared_ptr<usb::VirtualDevice> plug(PhoneSpec spec) {
    return bus_->attach(std::make_shared<PhoneModel>(std::move(spec)));
  }

  // Whether some handle holds the interface: a second handle cannot claim it then.
  bool claimed_elsewhere(uint16_t vid, uint16_t pid, int interface_number) {
    AoaHandle other;
    EXPECT_EQ(aoa::open_device_with_vid_pid(bus_.get(), vid, pid, other), 0);
    if (!other) return false;
    const int r = other->claim_interface(interface_number);
    other->close();
    return r == usb::kErrorBusy;
  }

  std::shared_ptr<usb::VirtualBus> bus_;
};

}  // namespace aoatest
