/*
 * Keeps the table of simulated devices on an in-memory bus and reports their coming and going.
 * attach() builds a device-side state, which it returns, and on top of it the host object that
 * get_device_list() and hotplug events hand out; detach() finds both again by address. One mutex
 * covers the table and the choice of addresses, and events are posted while it is held.
 */
#include "usb/virtual_bus.h"

#include <map>
#include <mutex>
#include <set>

#include "usb/virtual_bus_core.h"
#include "usb/virtual_device.h"
#include "usb/virtual_host.h"
#include "usb/virtual_hotplug.h"

namespace usb {

namespace {

class VirtualBusImpl final : public VirtualBus {
 public:
  explicit VirtualBusImpl(uint8_t bus_number)
      : core_(std::make_shared<vbus::BusCore>(bus_number)) {}

  ~VirtualBusImpl() override {
    // Comes before mu_ is taken, so that a callback still running can finish a call that needs
    // mu_. Devices still attached are then marked detached without a kLeft event.
    hotplug_.stop();
    std::lock_guard lock(mu_);
    for (auto& [address, entry] : devices_) entry.state->mark_detached();
    devices_.clear();
  }

  const char* backend_name() const override { return "virtual"; }

  int get_device_list(std::vector<std::shared_ptr<Device>>& out) override {
    std::lock_guard lock(mu_);
    out.clear();
    for (auto& [address, entry] : devices_) out.push_back(entry.host);
    return kSuccess;
  }

  int hotplug_register(HotplugCallback callback) override {
    return hotplug_.add(std::move(callback));
  }
  void hotplug_deregister(int handle) override { hotplug_.remove(handle); }

  std::shared_ptr<VirtualDevice> attach(std::shared_ptr<DeviceModel> model) override {
    if (!model) return nullptr;
    std::unique_lock lock(mu_);
    const int address = take_address_locked();
    if (address == 0) return nullptr;  // 255 devices attached
    // The model is asked for its descriptors without the bus lock; the address is held.
    reserved_.insert(address);
    // Until the lock is taken again, get_device_list() and device_count() leave this device out,
    // and a concurrent attach() skips its address.
    lock.unlock();
    auto state = std::make_shared<vbus::VirtualDeviceImpl>(core_, static_cast<uint8_t>(address),
                                                           std::move(model));
    auto host = std::make_shared<vbus::HostDevice>(state);
    lock.lock();
    reserved_.erase(address);
    devices_.emplace(address, Entry{state, host});
    hotplug_.post(host, HotplugEvent::kArrived);  // under the lock: events keep bus order
    return state;
  }

  void detach(const std::shared_ptr<VirtualDevice>& device) override {
    if (!device) return;
    std::lock_guard lock(mu_);
    auto it = devices_.find(device->address());
    // The address alone does not identify a device, since it may have been given out again after a
    // detach. Comparing the objects makes a repeated detach(), or one for another bus's device, do
    // nothing.
    if (it == devices_.end() || it->second.state.get() != device.get()) return;
    it->second.state->mark_detached();
    hotplug_.post(it->second.host, HotplugEvent::kLeft);
    devices_.erase(it);
  }

  void set_timing(const TimingModel& timing) override { core_->set_timing(timing); }

  size_t device_count() const override {
    std::lock_guard lock(mu_);
    return devices_.size();
  }

  void set_queue_limit(size_t bytes) override { core_->set_buffer_limit(bytes); }

 private:
  struct Entry {
    std::shared_ptr<vbus::VirtualDeviceImpl> state;
    std::shared_ptr<vbus::HostDevice> host;
  };

  // Addresses run from 1 to 255 and are not reused until all were given once; after that
  // the next address not in use is taken. 0 when every address is in use.
  int take_address_locked() {
    for (int tries = 0; tries < 255; ++tries) {
      const int candidate = next_address_;
      // 254 leads to 255, and 255 to 255 % 255 + 1 = 1, so 0 is never a candidate and can signal a
      // full bus.
      next_address_ = next_address_ % 255 + 1;
      if (devices_.count(candidate) == 0 && reserved_.count(candidate) == 0) return candidate;
    }
    return 0;
  }

  const std::shared_ptr<vbus::BusCore> core_;
  vbus::HotplugDispatcher hotplug_;
  mutable std::mutex mu_;  // guards devices_, reserved_, next_address_
  std::map<int, Entry> devices_;
  std::set<int> reserved_;  // addresses of devices being attached
  int next_address_ = 1;
};

}  // namespace

std::shared_ptr<VirtualBus> VirtualBus::create(uint8_t bus_number) {
  return std::make_shared<VirtualBusImpl>(bus_number);
}

// Created on the first call, which is thread-safe for a local static; later calls share it.
std::shared_ptr<VirtualBus> VirtualBus::shared() {
  static const std::shared_ptr<VirtualBus> bus = create(1);
  return bus;
}

}  // namespace usb
