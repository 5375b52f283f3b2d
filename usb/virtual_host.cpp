/*
 * Answers a host's USB calls from a simulated device. Calls that touch the device first pass
 * usable(), then go to the shared device state, with the handle's id where an interface claim
 * matters. Control transfers split by type: standard requests are answered here from descriptors,
 * class and vendor requests by the model after a wait. Bulk data moves through the endpoint's
 * queue, and isochronous work goes to the handle's own engine. close() raises a flag that blocked
 * transfers watch, so another thread can end them.
 */
#include "usb/virtual_host.h"

#include <algorithm>
#include <cstring>

#include "usb/virtual_descriptors.h"

namespace usb::vbus {

namespace {
constexpr uint8_t kRequestGetStatus = 0;
constexpr uint8_t kRequestClearFeature = 1;
constexpr uint8_t kRequestGetDescriptor = 6;
constexpr uint8_t kRequestGetConfiguration = 8;
constexpr uint8_t kRequestSetConfiguration = 9;
constexpr uint8_t kRequestSetInterface = 11;
constexpr uint8_t kDescriptorDevice = 1;
constexpr uint8_t kDescriptorConfig = 2;
constexpr uint8_t kDescriptorString = 3;

// Copies at most `length` bytes of an answer to the host buffer and the record.
int answer(const std::vector<uint8_t>& bytes, uint8_t* data, uint16_t length,
           ControlRecord& record) {
  // A host may ask for less than the whole answer: with 18 bytes available and length 8, 8 are
  // copied and 8 is returned; with length 255, 18.
  const size_t n = std::min<size_t>(bytes.size(), length);
  // control_transfer() lets data be null when length is 0, so the copy must be skipped then.
  if (n > 0) std::memcpy(data, bytes.data(), n);
  record.data.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
  return static_cast<int>(n);
}
}  // namespace

int HostDevice::get_device_descriptor(DeviceDescriptor& out) {
  if (!device_->attached()) return kErrorNoDevice;
  out = device_->device_descriptor();
  return kSuccess;
}

int HostDevice::get_active_config_descriptor(ConfigDescriptor& out) {
  if (!device_->attached()) return kErrorNoDevice;
  const int active = device_->active_configuration();
  if (active == 0 || active != device_->config_descriptor().bConfigurationValue) {
    return kErrorNotFound;  // unconfigured
  }
  out = device_->config_descriptor();
  return kSuccess;
}

int HostDevice::open(std::shared_ptr<DeviceHandle>& out) {
  if (!device_->attached()) return kErrorNoDevice;
  // The handle shares ownership of this object, so the device state outlives the caller's own
  // reference.
  out = std::make_shared<HostHandle>(shared_from_this());
  return kSuccess;
}

// Members initialise in declaration order: state_ refers into what device_ keeps alive, and iso_
// needs id_.
HostHandle::HostHandle(std::shared_ptr<HostDevice> device)
    : device_(std::move(device)),
      state_(*device_->state()),
      id_(state_.core().next_handle_id()),
      iso_(std::make_shared<IsoEngine>(device_->state(), id_)) {}

HostHandle::~HostHandle() { close(); }

void HostHandle::close() {
  // The exchange lets a single caller do the teardown; the destructor after an explicit close()
  // returns here.
  if (closed_.exchange(true)) return;
  // The stream ends before the claims it depends on are released.
  iso_->stop();
  state_.release_all(id_);
  state_.wake_endpoints();  // transfers of this handle in flight see closed_ and fail
}

// No lock is held across the check and the call that follows, so a close can come in between; that
// is why the blocking transfers are also given closed_.
int HostHandle::usable() const {
  if (!state_.attached()) return kErrorNoDevice;
  if (closed_.load()) return kErrorIo;
  return kSuccess;
}

int HostHandle::get_configuration(int& config) {
  if (int r = usable(); r != kSuccess) return r;
  config = state_.active_configuration();
  return kSuccess;
}

int HostHandle::set_configuration(int config) {
  if (int r = usable(); r != kSuccess) return r;
  return state_.set_configuration(config);
}

int HostHandle::claim_interface(int interface_number) {
  if (int r = usable(); r != kSuccess) return r;
  return state_.claim(id_, interface_number);
}

int HostHandle::release_interface(int interface_number) {
  if (int r = usable(); r != kSuccess) return r;
  return state_.release(id_, interface_number);
}

int HostHandle::kernel_driver_active(int interface_number) {
  if (int r = usable(); r != kSuccess) return r;
  return state_.kernel_driver_active(interface_number);
}

int HostHandle::detach_kernel_driver(int interface_number) {
  if (int r = usable(); r != kSuccess) return r;
  return state_.detach_kernel_driver(interface_number);
}

int HostHandle::set_interface_alt_setting(int interface_number, int alt_setting) {
  if (int r = usable(); r != kSuccess) return r;
  return state_.set_alt_setting(id_, interface_number, alt_setting);
}

// Touches no state: claims, configuration and alternate settings stay as they were.
int HostHandle::reset_device() { return usable(); }

// Standard requests are answered by the bus, not the model.
int HostHandle::standard_request(const ControlSetup& setup, uint8_t* data, ControlRecord& record) {
  const bool in = (setup.request_type & kEndpointIn) != 0;
  const uint8_t recipient = setup.request_type & 0x1F;
  // Recorded before the request is examined, so the payload is kept even when the answer is a
  // stall.
  if (!in && setup.length > 0) record.data.assign(data, data + setup.length);
  if (in && setup.request == kRequestGetDescriptor && recipient == 0) {
    // The value packs type and index: 0x0302 asks for descriptor type 3, index 2.
    const uint8_t type = static_cast<uint8_t>(setup.value >> 8);
    const uint8_t index = static_cast<uint8_t>(setup.value & 0xFF);
    if (type == kDescriptorDevice) {
      return answer(encode_device_descriptor(state_.device_descriptor()), data, setup.length,
                    record);
    }
    if (type == kDescriptorConfig && index == 0) {
      return answer(encode_config_descriptor(state_.config_descriptor()), data, setup.length,
                    record);
    }
    if (type == kDescriptorString) {
      // String index 0 holds the list of language ids, not text, so the model is not asked for it.
      if (index == 0) return answer(encode_language_ids(), data, setup.length, record);
      const std::string text = state_.model().string_descriptor(index);
      // An empty string counts as a missing descriptor and stalls.
      if (text.empty()) return kErrorPipe;
      return answer(encode_string_descriptor(text), data, setup.length, record);
    }
    return kErrorPipe;
  }
  if (in && setup.request == kRequestGetConfiguration && recipient == 0) {
    const std::vector<uint8_t> value{static_cast<uint8_t>(state_.active_configuration())};
    return answer(value, data, setup.length, record);
  }
  // The recipient is not checked: device, interface and endpoint all get two zero bytes.
  if (in && setup.request == kRequestGetStatus) {
    return answer(std::vector<uint8_t>{0, 0}, data, setup.length, record);
  }
  // Succeeds for every recipient without changing any state; the caller still records it.
  if (!in && setup.request == kRequestClearFeature) return 0;
  if (!in && setup.request == kRequestSetInterface && recipient == 1) {
    // For this request index carries the interface number and value the alternate setting. Every
    // failure reaches the host as a stall.
    const int r = state_.set_alt_setting(id_, setup.index, setup.value);
    return r == kSuccess ? 0 : kErrorPipe;
  }
  return kErrorPipe;
}

int HostHandle::control_transfer(uint8_t request_type, uint8_t request, uint16_t value,
                                 uint16_t index, uint8_t* data, uint16_t length,
                                 unsigned timeout_ms) {
  if (int r = usable(); r != kSuccess) return r;
  if (length > 0 && data == nullptr) return kErrorInvalidParam;
  const ControlSetup setup{request_type, request, value, index, length};
  const bool in = (request_type & kEndpointIn) != 0;
  // Bits 5 and 6 hold the type: 0x80 gives 0 (standard), 0x21 gives 1 (class), 0xC0 gives 2
  // (vendor).
  const int type = (request_type >> 5) & 3;

  // Handled apart and returned early, because passing through record_control() below would log the
  // request twice.
  if (type == 0 && !in && request == kRequestSetConfiguration && (request_type & 0x1F) == 0) {
    const int r = state_.set_configuration(value);  // records the request itself
    return r == kErrorNotFound ? kErrorPipe : r;    // the device stalls a bad value
  }
  ControlRecord record;
  record.setup = setup;
  // Type 3 matches no branch that sets a result, so it stalls.
  int result = kErrorPipe;
  if (type == 0) {
    result = standard_request(setup, data, record);
  } else if (type == 1 || type == 2) {  // class, vendor
    // The model works on a private buffer, so the host's memory is written only after an IN
    // request succeeds.
    std::vector<uint8_t> buffer(length);
    if (!in && length > 0) {
      std::memcpy(buffer.data(), data, length);
      record.data = buffer;
    }
    // If the wait fails, control() is not called and the wait's error becomes the result.
    const int waited =
        state_.wait_answer(state_.model().control_delay_ms(setup), timeout_ms, closed_);
    const int r = waited == kSuccess ? state_.model().control(setup, buffer) : waited;
    if (r < 0) {
      result = r;
    } else if (in) {
      // The model's count is capped at what the host asked for: 70 returned for a length of 64
      // copies 64. The cap also keeps the cast within 16 bits.
      const auto n = static_cast<uint16_t>(std::min<int>(r, length));
      if (n > 0) std::memcpy(data, buffer.data(), n);
      record.data.assign(buffer.begin(), buffer.begin() + n);
      result = n;
    } else {
      result = std::min<int>(r, length);
    }
  } else if (!in && length > 0) {
    record.data.assign(data, data + length);
  }
  // Stalls, timeouts and model errors get here too, so failed requests are recorded as well as
  // answered ones.
  state_.record_control(std::move(record));
  return result;
}

int HostHandle::bulk_transfer(uint8_t endpoint, uint8_t* data, int length, int* transferred,
                              unsigned timeout_ms) {
  // Cleared first so that each early error return reports zero bytes.
  if (transferred != nullptr) *transferred = 0;
  if (int r = usable(); r != kSuccess) return r;
  if (length < 0 || (length > 0 && data == nullptr)) return kErrorInvalidParam;
  EndpointQueue* queue = nullptr;
  int result = state_.host_endpoint(id_, endpoint, queue);
  if (result != kSuccess) return result;
  int moved = 0;
  const std::span<uint8_t> bytes(data, static_cast<size_t>(length));
  if ((endpoint & kEndpointIn) != 0) {
    result = queue->read(bytes, timeout_ms, &closed_, &moved);
  } else {
    const std::span<const uint8_t> parts[] = {bytes};
    result = queue->write(parts, false, state_.core().buffer_limit(), timeout_ms, &closed_, &moved);
  }
  // Bytes moved before a failure count too: a read that times out after 512 bytes still calls
  // occupy() with 512, while a failure with nothing moved skips it. The predicate turns true once
  // the device leaves or the handle closes.
  if (moved > 0 || result == kSuccess) {
    state_.core().occupy(static_cast<size_t>(moved),
                         [this] { return !state_.attached() || closed_.load(); });
  }
  // An error can come with a nonzero count, so callers have to look at both.
  if (transferred != nullptr) *transferred = moved;
  return result;
}

int HostHandle::get_string_descriptor_ascii(uint8_t index, unsigned char* data, int length) {
  if (int r = usable(); r != kSuccess) return r;
  if (index == 0 || data == nullptr || length <= 0) return kErrorInvalidParam;
  const std::string text = state_.model().string_descriptor(index);
  if (text.empty()) return kErrorPipe;
  // One byte is reserved for the terminator: 20 characters into a length of 8 store 7 and return
  // 7, and a length of 1 gives an empty string. The check above keeps length - 1 from going
  // negative.
  const size_t n = std::min({text.size(), kMaxStringChars, static_cast<size_t>(length - 1)});
  for (size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Replacement is per byte, so a character stored as two bytes of 0x80 or more becomes two
    // question marks.
    data[i] = c < 0x80 ? c : '?';
  }
  data[n] = 0;
  return static_cast<int>(n);
}

std::shared_ptr<IsoTransfer> HostHandle::alloc_iso_transfer(IsoSetup setup) {
  // Allocation does not check for a closed handle; submitting the transfer does. Null comes back
  // when the setup is invalid.
  return iso_->alloc(std::move(setup));
}

// Works on a closed handle too, so that transfers that ended with it are delivered.
int HostHandle::handle_events(unsigned timeout_ms) { return iso_->handle_events(timeout_ms); }

void HostHandle::interrupt_event_handler() { iso_->interrupt(); }

}  // namespace usb::vbus
