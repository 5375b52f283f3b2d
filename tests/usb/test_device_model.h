// A configurable simulated device for the virtual bus tests, and small helpers.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "usb/virtual_bus.h"
#include "usb/virtual_device.h"

namespace usb_test {

// Bit 7 of an endpoint address gives the direction: 0x81 is endpoint 1 towards the host, 0x01
// endpoint 1 towards the device.
constexpr uint8_t kBulkIn = 0x81;    // interface 0
constexpr uint8_t kBulkOut = 0x01;   // interface 0
constexpr uint8_t kBulk2In = 0x82;   // interface 1
constexpr uint8_t kBulk2Out = 0x02;  // interface 1
constexpr uint8_t kIsoIn = 0x83;     // interface 2, alternate setting 1 only

inline usb::EndpointDescriptor endpoint(uint8_t address, uint8_t type, uint16_t mps) {
  return usb::EndpointDescriptor{address, type, mps, 0};
}

// Interfaces 0 and 1: a bulk pair each (max packet `mps`); interface 2: no endpoints in
// setting 0, an isochronous IN endpoint in setting 1.
class TestModel : public usb::DeviceModel {
 public:
  // The packet size applies to the four bulk endpoints; the isochronous one keeps its fixed 192
  // bytes.
  explicit TestModel(uint16_t mps = 512, uint16_t vid = 0x1234, uint16_t pid = 0x5678) {
    device_.idVendor = vid;
    device_.idProduct = pid;
    device_.iManufacturer = 1;
    device_.iProduct = 2;
    device_.iSerialNumber = 3;
    usb::Interface i0{
        {usb::InterfaceDescriptor{0,
                                  0,
                                  0xFF,
                                  0xFF,
                                  0,
                                  {endpoint(kBulkIn, usb::kTransferTypeBulk, mps),
                                   endpoint(kBulkOut, usb::kTransferTypeBulk, mps)}}}};
    usb::Interface i1{
        {usb::InterfaceDescriptor{1,
                                  0,
                                  0xFF,
                                  0x42,
                                  1,
                                  {endpoint(kBulk2In, usb::kTransferTypeBulk, mps),
                                   endpoint(kBulk2Out, usb::kTransferTypeBulk, mps)}}}};
    usb::Interface i2{{usb::InterfaceDescriptor{2, 0, 1, 2, 0, {}},
                       usb::InterfaceDescriptor{2, 1, 1, 2, 0, {endpoint(kIsoIn, 0x0D, 192)}}}};
    config_.bConfigurationValue = 1;
    config_.interfaces = {i0, i1, i2};
    // The keys are the string indexes put into device_ above, so iSerialNumber 3 leads to
    // "SERIAL42". Change both together.
    strings_ = {{1, "Maker"}, {2, "Gadget"}, {3, "SERIAL42"}};
  }

  // The descriptors and strings are returned without taking mu_, which is why they must not change
  // once the device is attached.
  usb::DeviceDescriptor device_descriptor() override { return device_; }
  usb::ConfigDescriptor config_descriptor() override { return config_; }
  std::string string_descriptor(uint8_t index) override {
    auto it = strings_.find(index);
    // An index without an entry gives an empty string, not an error.
    return it == strings_.end() ? std::string() : it->second;
  }
  int control(const usb::ControlSetup& setup, std::span<uint8_t> data) override {
    std::function<int(const usb::ControlSetup&, std::span<uint8_t>)> handler;
    {
      // The handler is copied under the lock and called after it is released, so it may block or
      // call set_control itself without deadlocking on mu_. With no handler set, each control
      // request ends in kErrorPipe.
      std::lock_guard lock(mu_);
      handler = on_control_;
    }
    return handler ? handler(setup, data) : usb::kErrorPipe;
  }
  int control_delay_ms(const usb::ControlSetup&) override {
    std::lock_guard lock(mu_);
    return control_delay_ms_;
  }
  int initial_configuration() override { return initial_configuration_; }
  void on_set_configuration(int config) override {
    std::lock_guard lock(mu_);
    // Keeps every value in call order, repeats included, so a test can check how often a
    // configuration was set as well as which.
    set_configurations_.push_back(config);
  }
  int kernel_driver_active(int interface_number) override {
    std::lock_guard lock(mu_);
    // The default of -1 matches no interface number, so no interface reports a driver until a test
    // names one.
    return interface_number == driver_interface_ ? 1 : 0;
  }

  void set_control(std::function<int(const usb::ControlSetup&, std::span<uint8_t>)> handler) {
    std::lock_guard lock(mu_);
    on_control_ = std::move(handler);
  }
  void set_control_delay_ms(int ms) {
    std::lock_guard lock(mu_);
    control_delay_ms_ = ms;
  }
  std::vector<int> set_configurations() {
    // Returns a copy made under the lock; later calls to on_set_configuration do not show in it.
    std::lock_guard lock(mu_);
    return set_configurations_;
  }

  // Set before attaching.
  usb::DeviceDescriptor device_;
  usb::ConfigDescriptor config_;
  std::map<uint8_t, std::string> strings_;
  // Matches the bConfigurationValue of 1 that the constructor gives config_.
  int initial_configuration_ = 1;
  int driver_interface_ = -1;  // interface with an active kernel driver

 private:
  std::mutex mu_;  // guards on_control_, control_delay_ms_, set_configurations_
  std::function<int(const usb::ControlSetup&, std::span<uint8_t>)> on_control_;
  int control_delay_ms_ = 0;
  std::vector<int> set_configurations_;
};

// A flag that one thread sets and others wait for, with a deadline.
class Signal {
 public:
  // The flag is never cleared, so a wait that starts after set returns true at once. Use a new
  // Signal for each event.
  void set() {
    std::lock_guard lock(mu_);
    set_ = true;
    // Notifying with mu_ held keeps a waiter from returning, and perhaps destroying this object,
    // before notify_all is done.
    cv_.notify_all();
  }
  bool wait(int timeout_ms = 5000) {
    std::unique_lock lock(mu_);
    // The predicate covers spurious wakeups and a set that came first; false means the deadline
    // passed with the flag still unset.
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return set_; });
  }

 private:
  std::mutex mu_;  // guards set_
  std::condition_variable cv_;
  bool set_ = false;
};

// True once `count` transfers are blocked on the device's endpoints or control requests.
inline bool wait_for_waiting(const std::shared_ptr<usb::VirtualDevice>& device, size_t count,
                             unsigned timeout_ms = 5000) {
  // The cast is unchecked: the device must really be a VirtualDeviceImpl.
  return static_cast<usb::vbus::VirtualDeviceImpl&>(*device).wait_for_waiting(count, timeout_ms);
}

// Bytes 0, 1, 2, ... starting at `offset` (mod 251, so that packet boundaries show).
inline std::vector<uint8_t> pattern(size_t size, size_t offset = 0) {
  std::vector<uint8_t> bytes(size);
  // 251 does not divide 512, so a second 512-byte packet starts at 512 % 251 = 10 instead of 0,
  // and swapped or repeated packets differ. Passing the bytes already sent as offset continues the
  // sequence.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>((offset + i) % 251);
  return bytes;
}

// A bus with one TestModel device, opened on the host with interfaces 0 and 1 claimed.
struct OpenDevice {
  // EXPECT is used because ASSERT returns from the function, which a constructor does not allow.
  // Setup therefore goes on after a failure, except that list.at(0) throws on an empty list.
  // Interface 2 is left unclaimed.
  explicit OpenDevice(uint16_t mps = 512) : model(std::make_shared<TestModel>(mps)) {
    bus = usb::VirtualBus::create();
    device = bus->attach(model);
    std::vector<std::shared_ptr<usb::Device>> list;
    EXPECT_EQ(bus->get_device_list(list), usb::kSuccess);
    EXPECT_EQ(list.size(), 1u);
    host_device = list.at(0);
    EXPECT_EQ(host_device->open(handle), usb::kSuccess);
    EXPECT_EQ(handle->claim_interface(0), usb::kSuccess);
    EXPECT_EQ(handle->claim_interface(1), usb::kSuccess);
  }
  // Members are destroyed in reverse order, so the handle is released before the host device, the
  // bus and the model.
  std::shared_ptr<TestModel> model;
  std::shared_ptr<usb::VirtualBus> bus;
  std::shared_ptr<usb::VirtualDevice> device;
  std::shared_ptr<usb::Device> host_device;
  std::shared_ptr<usb::DeviceHandle> handle;
};

}  // namespace usb_test
