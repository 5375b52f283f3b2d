// A USB context with one accessory whose handle replays a script of bulk transfer results,
// for exercising the transfer loops without timing.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "usb/usb_host.h"

namespace aoatest {

// Replays a prepared list of bulk results in place of real USB traffic. A ScriptedContext lists
// one ScriptedDevice, which gives the same ScriptedHandle to every opener, so a test can load
// steps through handle() while the code under test consumes them through its own open. Each bulk
// transfer is logged and then takes the next step from the front. The script must be loaded before
// the first transfer, because running out of steps fails the test.
constexpr int kAll = -1;  // a step that moves everything asked for

// Result and byte count are independent, so a step such as {usb::kErrorIo, 100} describes a
// transfer that failed after moving 100 bytes.
struct Step {
  int result;
  int bytes;  // bytes the transfer reports as moved, or kAll
};

// Records the length asked for, not the number of bytes the step reported as moved.
struct Transfer {
  uint8_t endpoint;
  int length;
};

class ScriptedHandle : public usb::DeviceHandle {
 public:
  explicit ScriptedHandle(std::shared_ptr<usb::Device> device) : device_(std::move(device)) {}

  // Unused steps and the earlier log are discarded, so transfers() covers only calls since the
  // latest script. The closed flag is kept.
  void script(std::vector<Step> steps) {
    std::lock_guard lock(mu_);
    steps_.assign(steps.begin(), steps.end());
    transfers_.clear();
  }
  std::vector<Transfer> transfers() {
    std::lock_guard lock(mu_);
    return transfers_;
  }
  bool closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }
  // Answer of get_string_descriptor_ascii: fills the buffer (within its length) with 'A'
  // and claims `claimed` characters, as a misbehaving backend might.
  int string_claimed = 0;

  std::shared_ptr<usb::Device> device() override { return device_.lock(); }
  // Only sets a flag for the test to read; later transfers still follow the script.
  void close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  int get_configuration(int& config) override {
    config = 1;
    return 0;
  }
  int set_configuration(int) override { return 0; }
  int claim_interface(int) override { return 0; }
  int release_interface(int) override { return 0; }
  int kernel_driver_active(int) override { return 0; }
  int detach_kernel_driver(int) override { return usb::kErrorNotFound; }
  int set_interface_alt_setting(int, int) override { return 0; }
  int reset_device() override { return 0; }
  int control_transfer(uint8_t, uint8_t request, uint16_t, uint16_t, uint8_t* data, uint16_t length,
                       unsigned) override {
    // The version is sent low byte first, so 2, 0 reads as 2. Other requests report their full
    // length as transferred and leave the buffer untouched.
    if (request == 51 && length >= 2) {  // get protocol: version 2
      data[0] = 2;
      data[1] = 0;
      return 2;
    }
    return length;
  }
  int bulk_transfer(uint8_t endpoint, uint8_t* data, int length, int* transferred,
                    unsigned timeout_ms) override {
    // Holds every bulk transfer to a 500 ms timeout; a different value fails the test but the step
    // is still played.
    EXPECT_EQ(timeout_ms, 500u);
    std::lock_guard lock(mu_);
    transfers_.push_back({endpoint, length});
    // Returning here avoids calling front() on an empty deque, and the error gives the calling
    // loop a reason to stop.
    if (steps_.empty()) {
      ADD_FAILURE() << "transfer beyond the script";
      *transferred = 0;
      return usb::kErrorIo;
    }
    const Step s = steps_.front();
    steps_.pop_front();
    *transferred = s.bytes == kAll ? length : s.bytes;
    // Only IN transfers fill the buffer. A step may report more than was asked for: with length
    // 512 and 600 bytes, 512 are written while 600 is still reported.
    if (endpoint & usb::kEndpointIn) std::memset(data, 0x5A, std::min(length, *transferred));
    return s.result;
  }
  int get_string_descriptor_ascii(uint8_t, unsigned char* data, int length) override {
    std::memset(data, 'A', static_cast<size_t>(length));  // no terminator, buffer full
    return string_claimed;
  }

 private:
  // Weak because the device owns the handle; a shared pointer here would form a cycle and keep
  // both alive.
  std::weak_ptr<usb::Device> device_;
  std::mutex mu_;  // guards steps_, transfers_, closed_
  std::deque<Step> steps_;
  std::vector<Transfer> transfers_;
  bool closed_ = false;
};

// Must be owned by a shared_ptr before open() is called, since shared_from_this() throws
// otherwise.
class ScriptedDevice : public usb::Device, public std::enable_shared_from_this<ScriptedDevice> {
 public:
  // max_packet: the size of both bulk endpoints of the accessory interface.
  ScriptedDevice(uint16_t vid, uint16_t pid, uint16_t max_packet = 512)
      : vid_(vid), pid_(pid), max_packet_(max_packet) {}
  uint8_t bus_number() const override { return 1; }
  uint8_t address() const override { return 1; }
  int get_device_descriptor(usb::DeviceDescriptor& out) override {
    out = usb::DeviceDescriptor{};
    out.idVendor = vid_;
    out.idProduct = pid_;
    out.iManufacturer = 1;
    return 0;
  }
  int get_active_config_descriptor(usb::ConfigDescriptor& out) override {
    out = usb::ConfigDescriptor{};
    out.interfaces.push_back(
        {{{0, 0, 0xFF, 0xFF, 0, {{0x81, 2, max_packet_, 0}, {0x01, 2, max_packet_, 0}}}}});
    return 0;
  }
  int open(std::shared_ptr<usb::DeviceHandle>& out) override {
    // Created on first use because shared_from_this() does not work in the constructor. Reopening
    // returns the same handle, even after close().
    if (!handle_) handle_ = std::make_shared<ScriptedHandle>(shared_from_this());
    out = handle_;
    return 0;
  }
  std::shared_ptr<ScriptedHandle> handle() {
    std::shared_ptr<usb::DeviceHandle> h;
    open(h);
    return handle_;
  }

 private:
  const uint16_t vid_, pid_, max_packet_;
  std::shared_ptr<ScriptedHandle> handle_;
};

class ScriptedContext : public usb::Context {
 public:
  explicit ScriptedContext(std::shared_ptr<ScriptedDevice> device) : device_(std::move(device)) {}
  const char* backend_name() const override { return "scripted"; }
  int get_device_list(std::vector<std::shared_ptr<usb::Device>>& out) override {
    // Replaces whatever the caller's list held; the return value is the device count.
    out = {device_};
    return 1;
  }
  int hotplug_register(usb::HotplugCallback) override { return usb::kErrorNotSupported; }
  void hotplug_deregister(int) override {}

 private:
  std::shared_ptr<ScriptedDevice> device_;
};

}  // namespace aoatest
