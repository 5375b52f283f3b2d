// The USB face of the simulated phone: descriptors and the accessory requests 51..58,
// in normal mode (before "start accessory") or accessory mode (after re-enumeration).
#pragma once

#include <cstdint>
#include <memory>

#include "phonesim/phone_core.h"
#include "usb/virtual_bus.h"

namespace phonesim {

enum class UsbMode { kNormal, kAccessory };

class PhoneModel : public usb::DeviceModel {
 public:
  // session: the core session this device belongs to; audio: accessory mode with audio.
  PhoneModel(std::shared_ptr<PhoneCore> core, UsbMode mode, uint64_t session, bool audio);

  usb::DeviceDescriptor device_descriptor() override;
  usb::ConfigDescriptor config_descriptor() override;
  std::string string_descriptor(uint8_t index) override;
  int control(const usb::ControlSetup& setup, std::span<uint8_t> data) override;
  int control_delay_ms(const usb::ControlSetup& setup) override;
  int iso_in(uint8_t endpoint, std::span<uint8_t> data, int& status) override;

 private:
  // Answers one request 51..58; called with core_->mu held.
  int serve(const usb::ControlSetup& setup, std::span<uint8_t> data);

  const std::shared_ptr<PhoneCore> core_;
  const UsbMode mode_;
  const uint64_t session_;
  const bool audio_;
};

// A device with fixed descriptors and strings that stalls every vendor request.
class PlainModel : public usb::DeviceModel {
 public:
  PlainModel(usb::DeviceDescriptor device, usb::ConfigDescriptor config,
             std::array<std::string, 3> strings);
  usb::DeviceDescriptor device_descriptor() override { return device_; }
  usb::ConfigDescriptor config_descriptor() override { return config_; }
  std::string string_descriptor(uint8_t index) override;
  int control(const usb::ControlSetup& setup, std::span<uint8_t> data) override;

 private:
  const usb::DeviceDescriptor device_;
  const usb::ConfigDescriptor config_;
  const std::array<std::string, 3> strings_;  // manufacturer, product, serial
};

}  // namespace phonesim
