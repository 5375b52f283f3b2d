// The HID devices a head unit declared to the phone through accessory requests 54..57:
// registration with the descriptor's length, the descriptor in pieces by offset, events
// read through the parsed layout, and unregistration. Touch screens become contacts in the
// phone's touch log; consumer keys become key records, and Home, Back and Menu also go
// into the phone's key log. Not locked itself: the phone calls
// it under its core mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "phonesim/hid_report_parser.h"
#include "phonesim/key_log.h"
#include "phonesim/touch_log.h"

namespace phonesim {

constexpr size_t kHidMaxDevices = 16;

struct HidDeviceInfo {
  uint16_t id = 0;
  uint16_t declared_length = 0;     // index of the registration
  std::vector<uint8_t> descriptor;  // the pieces received so far, in order
  std::optional<HidLayout> layout;  // once the descriptor is whole and parsed
  std::string error;                // why it could not be parsed
  size_t reports = 0;               // events accepted
};

struct HidKeyEvent {
  uint16_t device = 0;
  uint32_t usage = 0;  // for example kHidUsageHome
  bool pressed = false;
};

struct HidContact {
  uint16_t device = 0;
  int contact_id = 0;
  int x = 0, y = 0;
};

class HidDevices {
 public:
  // One of the requests 54..57 for this connection (a new session number forgets every
  // device, as a phone does when the accessory goes away). Returns the bytes taken, or a
  // usb error (a stall) for a request the phone refuses.
  int serve(uint64_t session, uint8_t request, uint16_t value, uint16_t index,
            std::span<const uint8_t> data, TouchLog& touches, KeyLog& phone_keys);

  std::vector<HidDeviceInfo> devices() const;
  std::vector<HidKeyEvent> keys() const;
  std::vector<HidContact> contacts_down() const;
  size_t touch_changes() const { return touch_changes_; }  // ever added to the touch log
  size_t key_changes() const { return key_changes_; }      // ever, also dropped records

 private:
  struct Device {
    HidDeviceInfo info;
    std::map<int, HidContact> down;        // contacts touching, by contact id
    std::map<size_t, int64_t> key_values;  // last value of each key field
  };

  void read_report(Device& d, std::span<const uint8_t> report, TouchLog& touches,
                   KeyLog& phone_keys);
  void read_contacts(Device& d, const HidLayout& layout, uint8_t report_id,
                     std::span<const uint8_t> values, TouchLog& touches);
  void read_keys(Device& d, const HidLayout& layout, uint8_t report_id,
                 std::span<const uint8_t> values, KeyLog& phone_keys);
  void add_touch(PhoneTouch::Kind kind, const HidContact& c, TouchLog& touches);

  uint64_t session_ = 0;
  std::map<uint16_t, Device> devices_;
  std::deque<HidKeyEvent> keys_;
  size_t touch_changes_ = 0;
  size_t key_changes_ = 0;
};

}  // namespace phonesim
