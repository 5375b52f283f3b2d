// Benchmarks' set-up: a virtual bus (with or without the USB 2.0 timing model), one
// simulated phone and a linked session with its companion app, torn down at the end.
#pragma once

#include <atomic>
#include <memory>

#include "phonesim/phone.h"
#include "usb/virtual_bus.h"

namespace bench {

class LinkedPhone {
 public:
  // Links with the phone and returns once the app reported its start; audio 1 asks the
  // phone for accessory audio.
  LinkedPhone(bool timing, phonesim::PhoneConfig config, int audio = 0);
  ~LinkedPhone();  // kl_link_shutdown, the phone unplugged, the bus released
  LinkedPhone(const LinkedPhone&) = delete;
  LinkedPhone& operator=(const LinkedPhone&) = delete;

  std::shared_ptr<usb::VirtualBus> bus = usb::VirtualBus::create();
  std::unique_ptr<phonesim::Phone> phone;
};

// Writes a quiet configuration (no log output) and points KSLINK_CONF at it; extra lines
// are appended. Returns the file's path.
std::string write_bench_config(const std::string& extra = "");

}  // namespace bench
