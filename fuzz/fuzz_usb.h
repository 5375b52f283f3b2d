// A USB device for fuzz targets: its IN endpoints deliver the fuzzer's bytes, cut into
// transfers by a plan, its OUT endpoints take everything, and its control requests are
// answered by a function of the target's. When the bytes run out the device is gone: every
// later transfer fails with "no device", so that whatever reads from it ends.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "usb/usb_host.h"

namespace fuzzusb {

// The bytes of one IN endpoint. A transfer moves at most `cut` bytes (0: no limit) and
// never crosses a segment's end, so that a segment arrives as the phone would send one
// message. With `gated`, segment k (from 1) is held back until the host has written
// k times or has asked once in vain (a time-out), as a phone answers what it was sent.
class InFeed {
 public:
  InFeed() = default;
  void load(std::span<const uint8_t> bytes, std::vector<size_t> segment_ends, size_t cut,
            bool gated) {
    std::lock_guard lock(mu_);
    bytes_.assign(bytes.begin(), bytes.end());
    ends_ = std::move(segment_ends);
    if (ends_.empty() || ends_.back() != bytes_.size()) ends_.push_back(bytes_.size());
    cut_ = cut;
    gated_ = gated;
    at_ = 0;
    segment_ = 0;
    writes_ = 0;
    released_ = 0;
    asked_in_vain_ = false;
    gone_ = false;
  }
  // The host wrote a transfer: a gated segment may follow.
  void host_wrote() {
    std::lock_guard lock(mu_);
    ++writes_;
    cv_.notify_all();
  }
  void close() {
    std::lock_guard lock(mu_);
    gone_ = true;
    cv_.notify_all();
  }
  int read(uint8_t* data, int length, int* transferred) {
    std::unique_lock lock(mu_);
    *transferred = 0;
    if (gone_ || at_ >= bytes_.size()) {
      gone_ = true;
      return usb::kErrorNoDevice;
    }
    while (segment_ < ends_.size() && at_ >= ends_[segment_]) ++segment_;
    if (gated_ && segment_ >= released_) {
      if (writes_ < segment_ && !asked_in_vain_) {
        // Nothing to say until the host speaks: a short wait for its write, then one
        // time-out, and the next ask gets the segment anyway.
        cv_.wait_for(lock, std::chrono::milliseconds(2),
                     [&] { return writes_ >= segment_ || gone_; });
        if (gone_) return usb::kErrorNoDevice;
        if (writes_ < segment_) {
          asked_in_vain_ = true;
          return usb::kErrorTimeout;
        }
      }
      asked_in_vain_ = false;
      released_ = segment_ + 1;
    }
    size_t n = std::min(static_cast<size_t>(std::max(length, 0)), ends_[segment_] - at_);
    if (cut_ > 0) n = std::min(n, cut_);
    if (n > 0) std::memcpy(data, bytes_.data() + at_, n);
    at_ += n;
    *transferred = static_cast<int>(n);
    return usb::kSuccess;
  }

 private:
  std::mutex mu_;  // guards every field below
  std::condition_variable cv_;
  std::vector<uint8_t> bytes_;
  std::vector<size_t> ends_;
  size_t cut_ = 0;
  bool gated_ = false;
  size_t at_ = 0, segment_ = 0, writes_ = 0, released_ = 0;
  bool asked_in_vain_ = false;
  bool gone_ = false;
};

using ControlFn = std::function<int(uint8_t request_type, uint8_t request, uint16_t value,
                                    uint16_t index, uint8_t* data, uint16_t length)>;

class FuzzDevice;

class FuzzHandle : public usb::DeviceHandle {
 public:
  explicit FuzzHandle(std::shared_ptr<FuzzDevice> device) : device_(std::move(device)) {}
  std::shared_ptr<usb::Device> device() override;
  void close() override;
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
  int control_transfer(uint8_t request_type, uint8_t request, uint16_t value, uint16_t index,
                       uint8_t* data, uint16_t length, unsigned timeout_ms) override;
  int bulk_transfer(uint8_t endpoint, uint8_t* data, int length, int* transferred,
                    unsigned timeout_ms) override;
  int get_string_descriptor_ascii(uint8_t, unsigned char* data, int length) override {
    if (length <= 0) return usb::kErrorInvalidParam;
    data[0] = 0;
    return 0;
  }

 private:
  std::shared_ptr<FuzzDevice> device_;
};

// One device with the given descriptors; IN endpoint 0x81 and 0x82 read feeds in() and
// adb_in(); OUT transfers are counted and dropped.
class FuzzDevice : public usb::Device, public std::enable_shared_from_this<FuzzDevice> {
 public:
  FuzzDevice(uint16_t vid, uint16_t pid, usb::ConfigDescriptor config)
      : vid_(vid), pid_(pid), config_(std::move(config)) {}
  uint8_t bus_number() const override { return 1; }
  uint8_t address() const override { return 2; }
  int get_device_descriptor(usb::DeviceDescriptor& out) override {
    out = usb::DeviceDescriptor{};
    out.idVendor = vid_;
    out.idProduct = pid_;
    return 0;
  }
  int get_active_config_descriptor(usb::ConfigDescriptor& out) override {
    out = config_;
    return 0;
  }
  int open(std::shared_ptr<usb::DeviceHandle>& out) override {
    out = std::make_shared<FuzzHandle>(shared_from_this());
    return 0;
  }

  InFeed& feed(uint8_t endpoint) { return endpoint == 0x82 ? adb_in_ : in_; }
  void set_control(ControlFn fn) {
    std::lock_guard lock(mu_);
    control_ = std::move(fn);
  }
  ControlFn control() {
    std::lock_guard lock(mu_);
    return control_;
  }
  // Every IN feed starts over; the device is back.
  void close_feeds() {
    in_.close();
    adb_in_.close();
  }

 private:
  const uint16_t vid_, pid_;
  const usb::ConfigDescriptor config_;
  InFeed in_, adb_in_;
  std::mutex mu_;  // guards control_
  ControlFn control_;
};

inline std::shared_ptr<usb::Device> FuzzHandle::device() { return device_; }
inline void FuzzHandle::close() {}

inline int FuzzHandle::control_transfer(uint8_t request_type, uint8_t request, uint16_t value,
                                        uint16_t index, uint8_t* data, uint16_t length, unsigned) {
  ControlFn fn = device_->control();
  return fn ? fn(request_type, request, value, index, data, length) : length;
}

inline int FuzzHandle::bulk_transfer(uint8_t endpoint, uint8_t* data, int length, int* transferred,
                                     unsigned) {
  if (endpoint & usb::kEndpointIn) return device_->feed(endpoint).read(data, length, transferred);
  device_->feed(endpoint | usb::kEndpointIn).host_wrote();
  *transferred = length;
  return usb::kSuccess;
}

class FuzzContext : public usb::Context {
 public:
  explicit FuzzContext(std::shared_ptr<FuzzDevice> device) : device_(std::move(device)) {}
  const char* backend_name() const override { return "fuzz"; }
  int get_device_list(std::vector<std::shared_ptr<usb::Device>>& out) override {
    out = {device_};
    return 1;
  }
  int hotplug_register(usb::HotplugCallback) override { return usb::kErrorNotSupported; }
  void hotplug_deregister(int) override {}

 private:
  std::shared_ptr<FuzzDevice> device_;
};

// An accessory (vendor 0x18D1, product 0x2D01: accessory and ADB) with the accessory pair
// 0x81/0x01 and the ADB pair 0x82/0x02, 512-byte packets.
inline std::shared_ptr<FuzzDevice> make_accessory() {
  auto bulk = [](uint8_t address) {
    return usb::EndpointDescriptor{address, usb::kTransferTypeBulk, 512, 0};
  };
  usb::ConfigDescriptor config;
  config.interfaces.push_back({{{0, 0, 0xFF, 0xFF, 0, {bulk(0x81), bulk(0x01)}}}});
  config.interfaces.push_back({{{1, 0, 0xFF, 0x42, 1, {bulk(0x82), bulk(0x02)}}}});
  return std::make_shared<FuzzDevice>(0x18D1, 0x2D01, std::move(config));
}

// Reads little helpers off the front of a fuzz input.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  uint16_t u16() { return static_cast<uint16_t>(byte() | byte() << 8); }
  std::span<const uint8_t> take(size_t n) {
    n = std::min(n, size_ - at_);
    std::span<const uint8_t> s(data_ + at_, n);
    at_ += n;
    return s;
  }
  std::span<const uint8_t> rest() { return take(size_ - at_); }
  bool empty() const { return at_ >= size_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

}  // namespace fuzzusb
