// The accessory layer's state: one object holding the phone table, the open accessory with
// its endpoint set, and the USB context with its reference count. The extern "C" functions
// of usb_aoa.h forward to it; tests reset it between cases.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "libaoa/usb_aoa.h"

namespace aoa {

// What the transfer paths need of the open accessory. Published as one copy under its own
// lock, so a bulk read never waits behind an enumeration that holds the phone-table mutex
// across slow control requests.
struct AccessoryView {
  AoaHandle accessory;  // current accessory handle
  AoaHandle adb;        // the same handle when it carries an ADB interface, else null
  AoaEndpointSet endpoints;
  bool has_adb = false;
  bool has_audio = false;
};

class AoaLayer {
 public:
  // Context and reference count.
  int usb_init();
  int usb_exit();
  std::shared_ptr<usb::Context> context();

  // Phone table and mode switch.
  int get_phone_list(AoaPhone* out, std::optional<int> bus_number);
  int set_phone(uint16_t vid, uint16_t pid);
  int open_phone(int index);
  int close_phone(int index);
  // The entry's normal-mode handle (null when none or index out of range).
  AoaHandle phone_handle(int index);
  int phone_protocol(int index);

  // The accessory.
  int accessory_init(int index, int* function);
  int accessory_exit();
  int claim(int interface_number);
  int release(int interface_number);
  AccessoryView view();

  // Drops every handle and the context; the object is as new.
  void reset();

 private:
  int claim_locked(usb::DeviceHandle& handle, int interface_number);
  void clear_table_locked();
  void close_accessory_locked();
  void publish_locked();

  std::mutex table_mutex_;  // guards phones_, current_index_, accessory_, adb_, endpoints_,
                            // interface_count_, claimed_, has_adb_, has_audio_,
                            // audio_interface_, audio_alt_setting_
  std::array<AoaPhone, AOA_PHONE_MAX> phones_;
  int current_index_ = -1;
  AoaHandle accessory_;
  AoaHandle adb_;
  AoaEndpointSet endpoints_;
  int interface_count_ = 0;
  std::vector<int> claimed_;  // interface numbers claimed on accessory_
  bool has_adb_ = false;
  bool has_audio_ = false;
  int audio_interface_ = -1;
  int audio_alt_setting_ = -1;

  std::mutex view_mutex_;  // guards view_
  AccessoryView view_;

  std::mutex refcnt_mutex_;  // guards refcnt_, context_
  int refcnt_ = 0;
  std::shared_ptr<usb::Context> context_;
};

AoaLayer& layer();

// Opens the first device on the context with this vendor and product id.
int open_device_with_vid_pid(usb::Context* context, uint16_t vid, uint16_t pid, AoaHandle& out);

// Releases one interface of the accessory, with its log line.
int release_interface(usb::DeviceHandle& handle, int interface_number);

// Function value (bits AOA_FUNCTION_*) of an accessory product id, 0 for others.
int function_value(uint16_t pid);

// Runs body, turning any exception into fallback: nothing escapes the extern "C" functions.
template <typename F>
int no_throw(int fallback, F&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return fallback;
  }
}

}  // namespace aoa
