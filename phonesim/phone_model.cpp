/*
 * Answers what a host asks of the simulated phone over USB: descriptors, the vendor requests 51 to
 * 58 and isochronous audio reads. A model keeps its mode, session and audio flag for life, while
 * changing state lives in the shared core under its mutex. A request is filtered by control(),
 * carried out by serve() with the lock held, then recorded together with its data. Nothing here
 * takes the phone off the bus: the code sets a flag in the core and wakes the supervisor, which
 * acts on it.
 */
#include "phonesim/phone_model.h"

#include <algorithm>

#include "phonesim/descriptors.h"

namespace phonesim {

namespace {

constexpr uint8_t kRequestTypeMask = 0x60;
constexpr uint8_t kRequestTypeVendor = 0x40;
constexpr uint8_t kDirectionIn = 0x80;

constexpr uint8_t kGetProtocol = 51;
constexpr uint8_t kSendString = 52;
constexpr uint8_t kStartAccessory = 53;
constexpr uint8_t kRegisterHid = 54;
constexpr uint8_t kSetAudioMode = 58;
constexpr uint16_t kLastStringIndex = 5;
// Like a phone's accessory driver, a string keeps at most 255 characters and ends at the
// first zero byte.
constexpr size_t kMaxStringLength = 255;

// Relies on the string indices being consecutive in the array's order, manufacturer, product,
// serial; an index outside them gives an empty string.
std::string string_of(const std::array<std::string, 3>& strings, uint8_t index) {
  if (index < kStringManufacturer || index > kStringSerial) return {};
  return strings[index - kStringManufacturer];
}

// Compares the type bits alone, so both directions pass: 0x40 and 0xC0 each give 0x40 under the
// mask.
bool is_accessory_request(const usb::ControlSetup& setup) {
  return (setup.request_type & kRequestTypeMask) == kRequestTypeVendor &&
         setup.request >= kGetProtocol && setup.request <= kSetAudioMode;
}

}  // namespace

PhoneModel::PhoneModel(std::shared_ptr<PhoneCore> core, UsbMode mode, uint64_t session, bool audio)
    : core_(std::move(core)), mode_(mode), session_(session), audio_(audio) {}

usb::DeviceDescriptor PhoneModel::device_descriptor() {
  const PhoneConfig& c = core_->config;
  if (mode_ == UsbMode::kNormal) return phonesim::device_descriptor(c.vid, c.pid);
  // Uses the audio flag fixed at construction, as config_descriptor() does, so the two descriptors
  // agree even if the host changes its audio request later.
  return phonesim::device_descriptor(kAccessoryVendor, accessory_product_id(c.has_adb, audio_));
}

usb::ConfigDescriptor PhoneModel::config_descriptor() {
  if (mode_ == UsbMode::kNormal) return normal_config(core_->config);
  return accessory_config(core_->config, audio_);
}

std::string PhoneModel::string_descriptor(uint8_t index) {
  const PhoneConfig& c = core_->config;
  return string_of({c.manufacturer, c.product, c.serial}, index);
}

int PhoneModel::control_delay_ms(const usb::ControlSetup& setup) {
  if (!is_accessory_request(setup)) return 0;
  std::lock_guard lock(core_->mu);
  return core_->control_delay_ms;
}

int PhoneModel::control(const usb::ControlSetup& setup, std::span<uint8_t> data) {
  if (!is_accessory_request(setup)) return usb::kErrorPipe;
  // One lock spans serving and recording, so the records stand in the order in which the requests
  // took effect. serve() must not lock again, as the mutex is not recursive. Refused accessory
  // requests are recorded too.
  std::lock_guard lock(core_->mu);
  const int result = serve(setup, data);
  usb::ControlRecord record{.setup = setup, .data = {}};
  const bool in = (setup.request_type & kDirectionIn) != 0;
  if (!in) {
    record.data.assign(data.begin(), data.end());
  } else if (result > 0) {
    // Keeps just the bytes answered, not the whole buffer: a version reply into 64 bytes is
    // recorded as 2.
    record.data.assign(data.begin(), data.begin() + std::min<size_t>(result, data.size()));
  }
  push_bounded(core_->requests, std::move(record), kMaxControlRecords);
  return result;
}

int PhoneModel::serve(const usb::ControlSetup& setup, std::span<uint8_t> data) {
  const PhoneConfig& c = core_->config;
  const bool in = (setup.request_type & kDirectionIn) != 0;
  if (c.aoa_version <= 0) return usb::kErrorPipe;
  if (setup.request == kGetProtocol) {
    if (!in) return usb::kErrorPipe;
    // Low byte first: version 2 goes out as 02 00. A one-byte buffer gets the low byte alone.
    const std::array<uint8_t, 2> version = {static_cast<uint8_t>(c.aoa_version),
                                            static_cast<uint8_t>(c.aoa_version >> 8)};
    const size_t n = std::min(version.size(), data.size());
    std::copy_n(version.begin(), n, data.begin());
    return static_cast<int>(n);
  }
  if (in) return usb::kErrorPipe;
  // HID (54..57) and audio (58) came with version 2 of the protocol.
  if (setup.request >= kRegisterHid && c.aoa_version < 2) return usb::kErrorPipe;
  switch (setup.request) {
    case kSendString: {
      if (setup.index > kLastStringIndex) return usb::kErrorPipe;
      // Without a zero byte the search ends at data.end() and the whole payload is the string.
      const auto zero = std::find(data.begin(), data.end(), uint8_t{0});
      std::string text(data.begin(), zero);
      if (text.size() > kMaxStringLength) text.resize(kMaxStringLength);
      core_->identification[setup.index] = std::move(text);
      break;
    }
    case kStartAccessory:
      // A repeated request, or one from an older session or an accessory-mode device, is
      // acknowledged but starts no switch.
      if (mode_ == UsbMode::kNormal && core_->session == session_ &&
          core_->state == PhoneState::kNormal) {
        core_->switch_requested = true;
        core_->cv.notify_all();
      }
      break;
    case kSetAudioMode:
      // The supervisor reads this when it begins the switch, so a later change does not affect the
      // accessory device being built.
      core_->audio_requested = setup.value == 1;
      break;
    default: {  // 54..57: the HID devices of this connection
      if (core_->session != session_) return usb::kErrorNoDevice;
      const int r = core_->hid.serve(session_, setup.request, setup.value, setup.index, data,
                                     core_->touches, core_->keys);
      core_->cv.notify_all();
      return r;
    }
  }
  // Reports the full payload as taken even when less was stored: a 300-byte string without zeros
  // keeps 255 characters and still returns 300.
  return static_cast<int>(data.size());
}

PlainModel::PlainModel(usb::DeviceDescriptor device, usb::ConfigDescriptor config,
                       std::array<std::string, 3> strings)
    : device_(device), config_(std::move(config)), strings_(std::move(strings)) {}

std::string PlainModel::string_descriptor(uint8_t index) { return string_of(strings_, index); }

int PlainModel::control(const usb::ControlSetup&, std::span<uint8_t>) { return usb::kErrorPipe; }

int PhoneModel::iso_in(uint8_t endpoint, std::span<uint8_t> data, int& status) {
  status = usb::kTransferCompleted;
  // A device without audio, another endpoint or an ended session yields an empty completed packet,
  // not an error.
  if (mode_ != UsbMode::kAccessory || !audio_ || endpoint != kAudioEndpointIn) return 0;
  std::lock_guard lock(core_->mu);
  if (core_->session != session_) return 0;
  bool unplug = false;
  const int n = core_->audio.next_packet(data, status, unplug);
  if (unplug) {
    // The phone's supervisor takes it off the bus; not from inside the bus's stream.
    core_->vanish_requested = true;
    core_->cv.notify_all();
  }
  return n;
}

}  // namespace phonesim
