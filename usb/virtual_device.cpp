/*
 * Holds the state of one simulated USB device and connects its device side with the host side
 * through one queue per endpoint address. The device side finds a queue by address and direction
 * alone; host lookups also need the matching configuration, the selected alternate setting and a
 * claim by the asking handle. Claims, settings, active configuration and control log share mu_,
 * while the queue map is fixed after construction and is searched without it. Detaching sets the
 * atomic flag first, then closes the queues and wakes the remaining waits. The model is called
 * with mu_ released.
 */
#include "usb/virtual_device.h"

#include <climits>

namespace usb::vbus {

// For 0x1400 the low 11 bits give 1024 and bits 11..12 give 2, so the result is 1024 * 3 = 3072. A
// zero size field yields 0 whatever the upper bits are.
size_t max_packet_of(uint16_t w) { return static_cast<size_t>(w & 0x7FF) * (1 + ((w >> 11) & 3)); }

namespace {
const InterfaceDescriptor* find_alt(const Interface& itf, int alt_setting) {
  for (const InterfaceDescriptor& alt : itf.altsettings) {
    if (alt.bAlternateSetting == alt_setting) return &alt;
  }
  return nullptr;
}
}  // namespace

// The descriptors are read through the member model_, which is declared before them and so is
// initialized first. Reordering the members would break this, since the parameter has already been
// moved from.
VirtualDeviceImpl::VirtualDeviceImpl(std::shared_ptr<BusCore> core, uint8_t address,
                                     std::shared_ptr<DeviceModel> model)
    : core_(std::move(core)),
      address_(address),
      model_(std::move(model)),
      device_descriptor_(model_->device_descriptor()),
      config_descriptor_(model_->config_descriptor()),
      active_config_(model_->initial_configuration()) {
  for (const Interface& itf : config_descriptor_.interfaces) {
    for (const InterfaceDescriptor& alt : itf.altsettings) {
      for (const EndpointDescriptor& ep : alt.endpoints) {
        const size_t mps = max_packet_of(ep.wMaxPacketSize);
        if (mps == 0 || (ep.bEndpointAddress & 0x0F) == 0) continue;  // cannot carry data
        // An address that recurs in several alternate settings gets a single queue, with the
        // packet size seen first. Queued data thus belongs to the address, not to a setting.
        if (endpoints_.count(ep.bEndpointAddress) == 0) {
          endpoints_.emplace(ep.bEndpointAddress,
                             std::make_unique<EndpointQueue>(ep.bEndpointAddress, mps, &waits_));
        }
      }
    }
  }
}

// Device-side lookup, which ignores configuration and claims, so a device can queue IN data before
// the host claims the interface. The pointer in out is set on success only and stays valid for the
// life of this object, as queues are not removed.
int VirtualDeviceImpl::device_endpoint(uint8_t address, bool in, EndpointQueue*& out) {
  if (!attached()) return kErrorNoDevice;
  if (((address & kEndpointIn) != 0) != in) return kErrorNotFound;
  auto it = endpoints_.find(address);
  if (it == endpoints_.end()) return kErrorNotFound;
  out = it->second.get();
  return kSuccess;
}

int VirtualDeviceImpl::send(uint8_t endpoint, std::span<const std::span<const uint8_t>> parts,
                            unsigned timeout_ms, bool zlp, int* sent) {
  int moved = 0;
  if (sent != nullptr) *sent = 0;
  size_t size = 0;
  for (const auto& part : parts) size += part.size();
  // The moved count is reported as an int, so a larger total is refused before anything is queued.
  if (size > static_cast<size_t>(INT_MAX)) return kErrorInvalidParam;
  EndpointQueue* queue = nullptr;
  int result = device_endpoint(endpoint, true, queue);
  if (result != kSuccess) return result;
  // The null cancel flag means that no closing host handle ends this write; it ends by completion,
  // timeout or detach.
  result = queue->write(parts, zlp, core_->buffer_limit(), timeout_ms, nullptr, &moved);
  // Stored on failure too, because a write that timed out may have moved part of its bytes.
  if (sent != nullptr) *sent = moved;
  return result;
}

// The counterpart of send for OUT endpoints, where the device is the reader. On an error, the
// count still tells how many bytes reached the buffer.
int VirtualDeviceImpl::receive(uint8_t endpoint, std::span<uint8_t> buffer, unsigned timeout_ms,
                               int* received) {
  int moved = 0;
  if (received != nullptr) *received = 0;
  if (buffer.size() > static_cast<size_t>(INT_MAX)) return kErrorInvalidParam;
  EndpointQueue* queue = nullptr;
  int result = device_endpoint(endpoint, false, queue);
  if (result != kSuccess) return result;
  result = queue->read(buffer, timeout_ms, nullptr, &moved);
  if (received != nullptr) *received = moved;
  return result;
}

// Accepts IN endpoints only, since those are the ones the device writes to; an OUT address gives
// kErrorNotFound.
int VirtualDeviceImpl::drain(uint8_t endpoint, unsigned timeout_ms) {
  EndpointQueue* queue = nullptr;
  const int result = device_endpoint(endpoint, true, queue);
  return result != kSuccess ? result : queue->drain(timeout_ms);
}

// Returns a copy, so the caller can walk it while further requests are being recorded.
std::vector<ControlRecord> VirtualDeviceImpl::control_log() const {
  std::lock_guard lock(mu_);
  return control_log_;
}

void VirtualDeviceImpl::clear_control_log() {
  std::lock_guard lock(mu_);
  control_log_.clear();
}

int VirtualDeviceImpl::active_configuration() const {
  std::lock_guard lock(mu_);
  return active_config_;
}

void VirtualDeviceImpl::mark_detached() {
  // The flag goes first, so that new calls fail at their attached() check and the waits woken
  // below see it. Calls already past that check fail at the closed queue instead.
  attached_.store(false);
  for (auto& [address, queue] : endpoints_) queue->close();
  wake_endpoints();
}

void VirtualDeviceImpl::wake_endpoints() {
  for (auto& [address, queue] : endpoints_) queue->wake();
  {
    // attached_ and the closed flag change outside mu_. Taking the mutex here means that a waiter
    // which has just seen their old values is asleep before the notification, so the wake-up is
    // not lost.
    std::lock_guard lock(mu_);
    answer_cv_.notify_all();
  }
  core_->wake_timing();
}

int VirtualDeviceImpl::wait_answer(int delay_ms, unsigned timeout_ms,
                                   const std::atomic<bool>& closed) {
  // Zero needs its own exit: deadline_after(0) means no limit and would turn an immediate answer
  // into one that never comes.
  if (delay_ms == 0) return kSuccess;
  const Deadline answer =
      delay_ms < 0 ? std::nullopt : deadline_after(static_cast<unsigned>(delay_ms));
  const Deadline give_up = deadline_after(timeout_ms);
  // With delay 50 and timeout 20 the host gives up first and gets kErrorTimeout after 20 ms; with
  // the values swapped the answer arrives after 20 ms. A tie goes to the answer. A negative delay
  // with timeout 0 leaves no deadline, so only a detach or a close ends the wait.
  const bool host_first = !answer || (give_up && *give_up < *answer);
  const Deadline until = host_first ? give_up : answer;
  const auto cut_short = [&] { return !attached() || closed.load(); };
  std::unique_lock lock(mu_);
  // Counted while mu_ is held: whoever sees the count and then calls wake_endpoints cannot notify
  // before this thread sleeps.
  waits_.add(1);
  if (until) {
    answer_cv_.wait_until(lock, *until, cut_short);
  } else {
    answer_cv_.wait(lock, cut_short);
  }
  waits_.add(-1);
  // The result comes from the flags, not from how the wait ended: detach outranks a closed handle,
  // and both outrank the elapsed time.
  if (!attached()) return kErrorNoDevice;
  if (closed.load()) return kErrorIo;
  return host_first ? kErrorTimeout : kSuccess;
}

void VirtualDeviceImpl::record_control(ControlRecord record) {
  std::lock_guard lock(mu_);
  control_log_.push_back(std::move(record));
}

// The caller holds mu_. An interface is identified by the number in its first alternate setting,
// and none exists while the device is unconfigured (0).
bool VirtualDeviceImpl::interface_exists_locked(int interface_number) const {
  if (active_config_ == 0 || active_config_ != config_descriptor_.bConfigurationValue) {
    return false;
  }
  for (const Interface& itf : config_descriptor_.interfaces) {
    if (!itf.altsettings.empty() && itf.altsettings.front().bInterfaceNumber == interface_number) {
      return true;
    }
  }
  return false;
}

int VirtualDeviceImpl::set_configuration(int config) {
  if (!attached()) return kErrorNoDevice;
  // Zero and negative values both mean unconfigured, so -1 passes this check and is stored and
  // logged as 0.
  if (config > 0 && config != config_descriptor_.bConfigurationValue) return kErrorNotFound;
  const int value = config < 0 ? 0 : config;
  // Like the kernel, the configuration is not touched while a driver holds an interface of
  // it: a claim by any handle, or a kernel driver still bound.
  for (const Interface& itf : config_descriptor_.interfaces) {
    // Done before mu_ is taken, because kernel_driver_active locks it itself and the mutex is not
    // recursive.
    if (!itf.altsettings.empty() &&
        kernel_driver_active(itf.altsettings.front().bInterfaceNumber) == 1) {
      return kErrorBusy;
    }
  }
  {
    // One lock covers the claim check, the log entry and the switch, so no claim can slip in
    // between and the log keeps the order of the switches.
    std::lock_guard lock(mu_);
    if (!claims_.empty()) return kErrorBusy;
    ControlRecord record;
    record.setup = ControlSetup{0x00, 9, static_cast<uint16_t>(value), 0, 0};
    control_log_.push_back(std::move(record));
    active_config_ = value;
    alt_settings_.clear();  // a new configuration starts at the first alternate settings
  }
  // Called after the lock is dropped, so a model that calls back into this device does not
  // deadlock on mu_.
  model_->on_set_configuration(value);
  return kSuccess;
}

int VirtualDeviceImpl::claim(uint64_t handle_id, int interface_number) {
  if (!attached()) return kErrorNoDevice;
  // Asked before taking the lock: the model is never called with bus locks held.
  const int driver = model_->kernel_driver_active(interface_number);
  std::lock_guard lock(mu_);
  if (!interface_exists_locked(interface_number)) return kErrorNotFound;
  auto it = claims_.find(interface_number);
  // A repeated claim by the same handle succeeds without being counted, so a single release undoes
  // both.
  if (it != claims_.end()) return it->second == handle_id ? kSuccess : kErrorBusy;
  // A detached driver no longer blocks the claim, even if the model still reports it as active.
  if (driver == 1 && kernel_driver_detached_.count(interface_number) == 0) return kErrorBusy;
  claims_.emplace(interface_number, handle_id);
  return kSuccess;
}

int VirtualDeviceImpl::release(uint64_t handle_id, int interface_number) {
  if (!attached()) return kErrorNoDevice;
  std::lock_guard lock(mu_);
  auto it = claims_.find(interface_number);
  if (it == claims_.end() || it->second != handle_id) return kErrorNotFound;
  claims_.erase(it);
  alt_settings_.erase(interface_number);  // releasing resets the interface to setting 0
  return kSuccess;
}

// Has no attached() check, so a handle's claims can still be dropped after an unplug.
void VirtualDeviceImpl::release_all(uint64_t handle_id) {
  std::lock_guard lock(mu_);
  for (auto it = claims_.begin(); it != claims_.end();) {
    if (it->second == handle_id) {
      alt_settings_.erase(it->first);
      it = claims_.erase(it);
    } else {
      ++it;
    }
  }
}

int VirtualDeviceImpl::set_alt_setting(uint64_t handle_id, int interface_number, int alt_setting) {
  if (!attached()) return kErrorNoDevice;
  std::lock_guard lock(mu_);
  auto it = claims_.find(interface_number);
  if (it == claims_.end() || it->second != handle_id) return kErrorNotFound;
  for (const Interface& itf : config_descriptor_.interfaces) {
    if (itf.altsettings.empty() || itf.altsettings.front().bInterfaceNumber != interface_number) {
      continue;
    }
    // Unknown settings are refused here, so each number stored in alt_settings_ can be resolved by
    // find_alt later.
    if (find_alt(itf, alt_setting) == nullptr) return kErrorNotFound;
    alt_settings_[interface_number] = alt_setting;
    return kSuccess;
  }
  return kErrorNotFound;
}

int VirtualDeviceImpl::kernel_driver_active(int interface_number) {
  if (!attached()) return kErrorNoDevice;
  {
    std::lock_guard lock(mu_);
    // Like the kernel: no interface, no driver.
    if (!interface_exists_locked(interface_number)) return 0;
    if (kernel_driver_detached_.count(interface_number) != 0) return 0;
  }
  // Asked with mu_ released. Errors pass through and other nonzero answers become 1, the value
  // set_configuration compares with.
  const int active = model_->kernel_driver_active(interface_number);
  return active < 0 ? active : (active != 0 ? 1 : 0);
}

// The checks are left to kernel_driver_active: an interface detached before reads as 0 and gives
// kErrorNotFound. The mark survives later configuration changes.
int VirtualDeviceImpl::detach_kernel_driver(int interface_number) {
  const int active = kernel_driver_active(interface_number);
  if (active < 0) return active;
  if (active == 0) return kErrorNotFound;
  std::lock_guard lock(mu_);
  kernel_driver_detached_.insert(interface_number);
  return kSuccess;
}

// Needs both a queue and a claim, so an endpoint that got no queue in the constructor is not
// found. The claim is checked at this moment; the returned queue is then used without mu_.
int VirtualDeviceImpl::host_endpoint(uint64_t handle_id, uint8_t address, EndpointQueue*& out) {
  if (!attached()) return kErrorNoDevice;
  auto queue = endpoints_.find(address);
  if (queue == endpoints_.end()) return kErrorNotFound;
  std::lock_guard lock(mu_);
  const EndpointDescriptor* ep = nullptr;
  const int r = find_claimed_locked(handle_id, address, ep);
  if (r == kSuccess) out = queue->second.get();
  return r;
}

// Unlike host_endpoint this does not look for a queue, so it also describes endpoints that have
// none. The descriptor is copied out.
int VirtualDeviceImpl::claimed_endpoint(uint64_t handle_id, uint8_t address,
                                        EndpointDescriptor& out) {
  if (!attached()) return kErrorNoDevice;
  std::lock_guard lock(mu_);
  const EndpointDescriptor* ep = nullptr;
  const int r = find_claimed_locked(handle_id, address, ep);
  if (r == kSuccess) out = *ep;
  return r;
}

// The caller holds mu_. On success out points into the constant config_descriptor_, so it stays
// valid after the lock is released.
int VirtualDeviceImpl::find_claimed_locked(uint64_t handle_id, uint8_t address,
                                           const EndpointDescriptor*& out) {
  if (active_config_ == 0 || active_config_ != config_descriptor_.bConfigurationValue) {
    return kErrorNotFound;
  }
  for (const Interface& itf : config_descriptor_.interfaces) {
    if (itf.altsettings.empty()) continue;
    const int number = itf.altsettings.front().bInterfaceNumber;
    auto selected = alt_settings_.find(number);
    // No entry means that the first listed setting is in use, which is why release and
    // set_configuration simply erase entries.
    const InterfaceDescriptor* alt = selected == alt_settings_.end()
                                         ? &itf.altsettings.front()
                                         : find_alt(itf, selected->second);
    if (alt == nullptr) continue;
    for (const EndpointDescriptor& ep : alt->endpoints) {
      if (ep.bEndpointAddress != address) continue;
      auto claim = claims_.find(number);
      // The first active setting with this address decides. An unclaimed interface gives the same
      // error as an unknown address.
      if (claim == claims_.end() || claim->second != handle_id) return kErrorNotFound;
      out = &ep;
      return kSuccess;
    }
  }
  return kErrorNotFound;
}

}  // namespace usb::vbus
