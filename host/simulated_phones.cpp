// Plugging and unplugging simulated devices.
#include "host/simulated_phones.h"

#include <cstdio>
#include <utility>

#include "host/phone_request.h"

namespace host {

// Keeps the simulated devices on the virtual bus as a stack: plug() adds to the end of plugged_
// and unplug() takes from it. A normal phone that is unplugged moves to parked_, from where
// plug_again() brings back the same object. handle_request() parses a control line and calls the
// matching method, whose answer line it returns. mu_ guards the lists, and unplug() releases it
// while the device is being detached.
SimulatedPhones::SimulatedPhones(std::shared_ptr<usb::VirtualBus> bus) : bus_(std::move(bus)) {}

// A parked phone outlasts this call and is destroyed with the members, before bus_, which is
// declared first.
SimulatedPhones::~SimulatedPhones() { unplug_all(); }

// Gives kind:serial, with the phone's state added for a normal phone. For an entry of plugged_ the
// caller holds mu_.
std::string SimulatedPhones::describe(const Plugged& p) {
  std::string text = std::string(to_string(p.kind)) + ":" + p.serial;
  if (p.phone) text += std::string(":") + phonesim::to_string(p.phone->state());
  return text;
}

std::string SimulatedPhones::handle_request(const std::string& line) {
  PhoneRequest request;
  std::string error;
  if (!parse_phone_request(line, &request, &error)) return error;
  switch (request.verb) {
    case PhoneRequest::Verb::kPlug:
      return plug(request.kind, request.bluetooth_address, request.car_address,
                  request.app_missing);
    case PhoneRequest::Verb::kPlugAgain:
      return plug_again();
    case PhoneRequest::Verb::kUnplug:
      return unplug();
    case PhoneRequest::Verb::kStatus:
      break;
  }
  return status();
}

std::string SimulatedPhones::plug(PhoneKind kind, const std::string& bluetooth_address,
                                  const std::string& car_address, bool app_missing) {
  std::lock_guard<std::mutex> lock(mu_);
  if (plugged_.size() >= kMaxPhones) {
    return std::string("error ")
        .append(std::to_string(kMaxPhones))
        .append(" devices are plugged already");
  }
  char serial[16];
  // The remainder keeps the serial at seven digits, 11 bytes with the final zero: number 1 gives
  // SIM0000001, and 10000000 would give SIM0000000.
  std::snprintf(serial, sizeof serial, "SIM%07d", next_number_++ % 10000000);
  Plugged p;
  p.kind = kind;
  p.serial = serial;
  switch (kind) {
    case PhoneKind::kNormal: {
      phonesim::PhoneConfig config;
      config.serial = serial;
      config.request_mirroring = true;
      // An empty address leaves the default of PhoneConfig in place.
      if (!bluetooth_address.empty()) config.bluetooth_address = bluetooth_address;
      if (!car_address.empty()) config.car_bluetooth_address = car_address;
      config.app_installed = !app_missing;
      p.phone = std::make_unique<phonesim::Phone>(bus_, config);
      p.phone->plug();
      break;
    }
    case PhoneKind::kAccessory:
      p.device = phonesim::plug_audio_only_accessory(*bus_);
      break;
    case PhoneKind::kApple:
      p.device = phonesim::plug_apple_device(*bus_);
      break;
    default:
      return "error plug takes normal, accessory or apple";
  }
  std::string answer = std::string("ok plugged ").append(describe(p));
  if (p.phone) {
    // Read back from the phone's own configuration, so the answer also names addresses that were
    // left to the defaults.
    answer.append(" bt=").append(p.phone->config().bluetooth_address);
    answer.append(" car=").append(p.phone->config().car_bluetooth_address);
  }
  plugged_.push_back(std::move(p));
  return answer;
}

std::string SimulatedPhones::unplug() {
  Plugged p;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (plugged_.empty()) return "error nothing is plugged";
    // Taken off the list under the lock, then detached without it, so status() need not wait.
    // Meanwhile the phone is in neither plugged_ nor parked_.
    p = std::move(plugged_.back());
    plugged_.pop_back();
  }
  // Saved now, because after the swap below p holds the phone parked earlier.
  const std::string name = std::string(to_string(p.kind)) + ":" + p.serial;
  if (p.phone) p.phone->unplug();
  if (p.device) bus_->detach(p.device);
  if (p.phone) {
    // Kept for plug_again; the one kept before goes (outside the lock: it joins threads).
    std::lock_guard<std::mutex> lock(mu_);
    // Only one phone is kept: unplugging A and then B leaves B for plug_again(). A goes when p is
    // destroyed at the return, after this inner lock has ended.
    std::swap(parked_, p);
  }
  return std::string("ok unplugged ").append(name);
}

std::string SimulatedPhones::plug_again() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!parked_.phone) return "error no normal phone was unplugged";
  // Tested before the parked phone is taken, so a refusal leaves it available for a later try.
  if (plugged_.size() >= kMaxPhones) {
    return std::string("error ")
        .append(std::to_string(kMaxPhones))
        .append(" devices are plugged already");
  }
  Plugged p = std::move(parked_);
  // Clears the kind and serial too; another "plug again" fails until a normal phone is unplugged.
  parked_ = {};
  p.phone->plug();
  std::string answer = std::string("ok plugged again ").append(describe(p));
  plugged_.push_back(std::move(p));
  return answer;
}

std::string SimulatedPhones::status() {
  std::lock_guard<std::mutex> lock(mu_);
  std::string text = std::string("ok plugged=").append(std::to_string(plugged_.size()));
  for (const Plugged& p : plugged_) {
    text += ' ';
    text += describe(p);
  }
  return text;
}

void SimulatedPhones::unplug_all() {
  for (;;) {
    {
      // The lock must end before unplug(), which takes the same non-recursive mutex. A device
      // plugged in between is caught by the next round.
      std::lock_guard<std::mutex> lock(mu_);
      if (plugged_.empty()) return;
    }
    unplug();
  }
}

}  // namespace host
