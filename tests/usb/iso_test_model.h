// A device with one audio streaming interface (class 1, subclass 2) whose alternate
// setting 1 holds an isochronous IN endpoint; a script decides each interval's packet.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <span>
#include <string>

#include "usb/virtual_bus.h"

namespace usb_test {

constexpr uint8_t kIsoEndpoint = 0x83;
constexpr int kIsoInterface = 0;

// Packet k of the stream: its length, and each byte (k + i) & 0xFF.
inline void stamp_packet(uint64_t k, std::span<uint8_t> data, size_t length) {
  for (size_t i = 0; i < length && i < data.size(); ++i) {
    data[i] = static_cast<uint8_t>((k + i) & 0xFF);
  }
}

class IsoModel : public usb::DeviceModel {
 public:
  // script(k, data, status): packet k's byte count; nullptr: full packets, stamped.
  using Script = std::function<int(uint64_t k, std::span<uint8_t> data, int& status)>;

  explicit IsoModel(uint16_t max_packet = 192, uint8_t interval = 4) {
    usb::Interface streaming{
        {usb::InterfaceDescriptor{kIsoInterface, 0, 1, 2, 0, {}},
         usb::InterfaceDescriptor{
             kIsoInterface, 1, 1, 2, 0, {{kIsoEndpoint, 0x0D, max_packet, interval}}}}};
    config_.interfaces = {streaming};
    device_.idVendor = 0x18D1;
    device_.idProduct = 0x2D02;
  }
  void set_script(Script script) {
    std::lock_guard lock(mu_);
    script_ = std::move(script);
  }
  uint64_t packets_asked() const { return asked_.load(); }

  usb::DeviceDescriptor device_descriptor() override { return device_; }
  usb::ConfigDescriptor config_descriptor() override { return config_; }
  std::string string_descriptor(uint8_t) override { return {}; }
  int control(const usb::ControlSetup&, std::span<uint8_t>) override { return usb::kErrorPipe; }
  int iso_in(uint8_t endpoint, std::span<uint8_t> data, int& status) override {
    status = usb::kTransferCompleted;
    if (endpoint != kIsoEndpoint) return 0;
    const uint64_t k = asked_.fetch_add(1);
    Script script;
    {
      std::lock_guard lock(mu_);
      script = script_;
    }
    if (script) return script(k, data, status);
    stamp_packet(k, data, data.size());
    return static_cast<int>(data.size());
  }

 private:
  usb::DeviceDescriptor device_;
  usb::ConfigDescriptor config_;
  std::mutex mu_;  // guards script_
  Script script_;
  std::atomic<uint64_t> asked_{0};
};

}  // namespace usb_test
