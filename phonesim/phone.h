// A simulated Android phone on the virtual USB bus. In normal mode it answers the
// accessory requests (51..58); after "start accessory" it leaves the bus and comes back
// as an accessory, where its companion app speaks the link protocol on the bulk pair.
// The phone encodes and decodes link messages with its own code (phonesim/wire.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "phonesim/hid_devices.h"
#include "phonesim/touch_log.h"
#include "usb/virtual_bus.h"

namespace phonesim {

struct PhoneConfig {
  uint16_t vid = 0x2C7A, pid = 0x0A01;  // a made-up vendor
  std::string manufacturer = "Simulated", product = "SimPhone", serial = "SIM0000001";
  int aoa_version = 2;                 // 2, 1, or 0 = no accessory support (request 51 stalls)
  bool has_adb = true;                 // ADB interface 0xFF/0x42 in both modes
  unsigned reenumerate_delay_ms = 50;  // time off the bus after "start accessory"
  uint16_t bulk_max_packet = 512;
  bool app_installed = true;  // companion app with an accessory filter:
  std::string app_filter_manufacturer = "Brevant, Inc.", app_filter_model = "KSLINK";
  uint32_t capture_mode = 2;  // sent in the app status message (word at 80)
  bool echo_app_data = true;  // the app echoes every app-data message back
};

enum class PhoneState { kUnplugged, kNormal, kSwitching, kAccessory };

const char* to_string(PhoneState state);

// Endpoint addresses of the simulated phone (both modes use the same numbers).
constexpr uint8_t kAccessoryEndpointIn = 0x81;   // device to head unit
constexpr uint8_t kAccessoryEndpointOut = 0x01;  // head unit to device
constexpr uint8_t kAdbEndpointIn = 0x82;
constexpr uint8_t kAdbEndpointOut = 0x02;
constexpr uint8_t kAudioEndpointIn = 0x83;

class PhoneImpl;

class Phone {
 public:
  explicit Phone(std::shared_ptr<usb::VirtualBus> bus, PhoneConfig config = {});
  ~Phone();  // unplugs and joins every thread it started
  Phone(const Phone&) = delete;
  Phone& operator=(const Phone&) = delete;

  const PhoneConfig& config() const;

  void plug();    // attach in normal mode (no effect unless unplugged)
  void unplug();  // leave the bus at once, whatever the state (also "vanish")
  PhoneState state() const;
  bool wait_state(PhoneState s, int timeout_ms);
  // The device currently on the bus, nullptr when unplugged or switching.
  std::shared_ptr<usb::VirtualDevice> device() const;

  // Every vendor request the phone received (51..58), both modes, in order.
  std::vector<usb::ControlRecord> control_requests() const;
  std::array<std::string, 6> identification() const;  // strings of request 52 (index 0..5)
  bool audio_requested() const;                       // request 58 seen
  bool app_running() const;
  bool wait_app_running(int timeout_ms);

  // The companion app (accessory mode only; each returns 0 or a usb error).
  int send_app_status(uint32_t value, uint32_t capture_mode);   // sent by itself at start with 1
  int send_app_data(std::span<const uint8_t> payload);          // type 3 subtype 1, padded to 512
  int send_upgrade_data(std::span<const uint8_t> payload);      // type 5, payload not padded
  int send_block(std::span<const uint8_t> block512);            // raw block as given
  int send_bad_pattern_blocks(int count);                       // wrong check pattern
  int send_bad_format_block();                                  // wrong "!BIN" tag
  int send_unknown_type_block(uint32_t type);                   // e.g. 8
  int send_app_header(uint32_t total_length, uint32_t word64);  // header only, hostile lengths
  // Sends the header and the first payload_bytes_before_vanish bytes of the padded
  // payload, waits until the host took them (at most 2 s), then leaves the bus.
  int send_app_data_then_vanish(std::span<const uint8_t> payload,
                                size_t payload_bytes_before_vanish);

  // Payloads (unpadded) received from the head unit, in order.
  std::vector<std::vector<uint8_t>> received_app_data() const;
  bool wait_received_app_data(size_t count, int timeout_ms);
  std::vector<std::array<uint8_t, 512>> received_control_blocks() const;  // type-0 blocks
  // Other well-formed blocks: screen description, touch, app name, process result, ...
  std::vector<std::array<uint8_t, 512>> received_other_blocks() const;
  // Blocks the app could not use (bad tag or pattern, untrustworthy lengths, lost packets).
  size_t rejected_blocks() const;

  void set_vanish_on_start_accessory(bool vanish);  // never comes back after request 53
  void set_vanish_after_reenumerate_ms(int ms);     // back as accessory, leaves after ms (-1 off)
  // Requests 51..58 are answered ms late; -1: never answered. A host that gives up first
  // sees a time-out and the request has no effect. 0 (the default): at once.
  void set_control_delay_ms(int ms);
  // false: the companion app stops reading what the head unit sends (and so answers
  // nothing) until set true again, so that the head unit's sends time out once the
  // endpoint's buffer is full. A read already waiting may still take one block.
  void set_app_reading(bool reading);

  // HID devices declared by the head unit (requests 54..57) on the current connection.
  std::vector<HidDeviceInfo> hid_devices() const;
  std::vector<PhoneTouch> hid_touches() const;  // contact changes decoded from HID reports
  std::vector<HidContact> hid_contacts_down() const;
  std::vector<HidKeyEvent> hid_keys() const;  // key changes, in order
  // Until this many contact changes (or key changes) were decoded in all.
  bool wait_hid_touches(size_t count, int timeout_ms);
  bool wait_hid_keys(size_t count, int timeout_ms);

 private:
  std::unique_ptr<PhoneImpl> impl_;
};

// Other devices on a bus (each returns the plugged device; unplug with bus->detach).
std::shared_ptr<usb::VirtualDevice> plug_apple_device(usb::VirtualBus& bus);   // 0x05AC
std::shared_ptr<usb::VirtualDevice> plug_ignored_modem(usb::VirtualBus& bus);  // 0x1199:0x68C0
// Vendor 0x18D1 with an audio streaming interface only.
std::shared_ptr<usb::VirtualDevice> plug_audio_only_accessory(usb::VirtualBus& bus,
                                                              uint16_t pid = 0x2D02);

}  // namespace phonesim
