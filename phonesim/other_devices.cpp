// Devices beside the phones on a bus: ones the head unit must pass over, and an accessory
// that offers audio only.
#include "phonesim/descriptors.h"
#include "phonesim/phone.h"
#include "phonesim/phone_model.h"

namespace phonesim {

std::shared_ptr<usb::VirtualDevice> plug_apple_device(usb::VirtualBus& bus) {
  return bus.attach(std::make_shared<PlainModel>(
      device_descriptor(0x05AC, 0x12A8), image_config(),
      std::array<std::string, 3>{"Simulated", "SimOtherPhone", "SIMOTHER0001"}));
}

std::shared_ptr<usb::VirtualDevice> plug_ignored_modem(usb::VirtualBus& bus) {
  return bus.attach(std::make_shared<PlainModel>(
      device_descriptor(0x1199, 0x68C0), modem_config(),
      std::array<std::string, 3>{"Simulated", "SimModem", "SIMMODEM0001"}));
}

std::shared_ptr<usb::VirtualDevice> plug_audio_only_accessory(usb::VirtualBus& bus, uint16_t pid) {
  return bus.attach(std::make_shared<PlainModel>(
      device_descriptor(kAccessoryVendor, pid), audio_only_config(),
      std::array<std::string, 3>{"Simulated", "SimAudio", "SIMAUDIO0001"}));
}

}  // namespace phonesim
