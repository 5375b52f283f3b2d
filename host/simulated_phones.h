// Simulated phones on the virtual bus, plugged and unplugged while the process runs (the
// --simulate-phone option and the phone control).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/host_options.h"
#include "phonesim/phone.h"
#include "usb/virtual_bus.h"

namespace host {

class SimulatedPhones {
 public:
  static constexpr size_t kMaxPhones = 4;

  explicit SimulatedPhones(std::shared_ptr<usb::VirtualBus> bus);
  ~SimulatedPhones();  // unplugs every device; joins every phone's threads
  SimulatedPhones(const SimulatedPhones&) = delete;
  SimulatedPhones& operator=(const SimulatedPhones&) = delete;

  // Each returns one answer line: "ok ..." or "error ...".
  // One request line of the phone control (host/phone_request.h).
  std::string handle_request(const std::string& line);
  // A normal phone (with its companion app installed, asking to mirror), a device already in
  // accessory mode (vendor 0x18D1), or an Apple device. A normal phone takes its Bluetooth
  // address and its car's address (empty: the phone's defaults) and names both in the answer.
  // app_missing: a phone seen for the first time, without the companion app.
  std::string plug(PhoneKind kind, const std::string& bluetooth_address = {},
                   const std::string& car_address = {}, bool app_missing = false);
  // The normal phone unplugged last, plugged once more with what it kept.
  std::string plug_again();
  std::string unplug();  // the device plugged last
  std::string status();
  void unplug_all();

 private:
  struct Plugged {
    PhoneKind kind = PhoneKind::kNone;
    std::string serial;
    std::unique_ptr<phonesim::Phone> phone;      // normal
    std::shared_ptr<usb::VirtualDevice> device;  // accessory, apple
  };
  static std::string describe(const Plugged& p);

  std::shared_ptr<usb::VirtualBus> bus_;
  std::mutex mu_;  // guards plugged_, parked_ and next_number_
  std::vector<Plugged> plugged_;
  Plugged parked_;  // the normal phone unplugged last (for plug_again)
  int next_number_ = 1;
};

}  // namespace host
