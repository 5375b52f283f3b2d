// The simulated phone's life on the bus: plug, the switch into accessory mode (leave the
// bus, wait, come back as an accessory, start the companion app), vanishing and unplug.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "phonesim/adbd_connection.h"
#include "phonesim/app_link.h"
#include "phonesim/companion_app.h"
#include "phonesim/phone.h"
#include "phonesim/phone_core.h"
#include "phonesim/standin_programs.h"

namespace phonesim {

class PhoneImpl {
 public:
  PhoneImpl(std::shared_ptr<usb::VirtualBus> bus, PhoneConfig config);
  ~PhoneImpl();  // unplug()

  PhoneCore& core() { return *core_; }
  void plug();
  void unplug();
  std::shared_ptr<usb::VirtualDevice> device() const;
  // The accessory link while in accessory mode, else nullptr.
  std::shared_ptr<AppLink> link() const;
  const std::shared_ptr<AdbdSystem>& adbd() const { return adbd_; }
  const std::shared_ptr<StandInPrograms>& stand_ins() const { return stand_ins_; }

 private:
  using Clock = std::chrono::steady_clock;
  // Serves switch requests and the vanish timer of one session until it ends.
  void supervise(uint64_t session);
  // Leaves the bus, waits and comes back in accessory mode. Called and returns with the
  // lock held; false when the session ended meanwhile.
  bool switch_to_accessory(std::unique_lock<std::mutex>& lock, uint64_t session);
  // Takes the device, link and app out and ends the session; with core_->mu held.
  struct Leaving {
    std::shared_ptr<usb::VirtualDevice> device;
    std::unique_ptr<CompanionApp> app;
    std::unique_ptr<adbd::Connection> adbd;
  };
  Leaving end_session_locked();
  void leave(Leaving leaving);
  // The adbd on a device's ADB interface (none without one); started.
  std::unique_ptr<adbd::Connection> serve_adb(const std::shared_ptr<usb::VirtualDevice>& device);
  // The vanish knob of the adbd: leave the bus now, from the supervisor.
  void vanish_now();

  const std::shared_ptr<usb::VirtualBus> bus_;
  const std::shared_ptr<PhoneCore> core_;
  const std::shared_ptr<AdbdSystem> adbd_;
  const std::shared_ptr<StandInPrograms> stand_ins_;

  std::mutex lifecycle_mu_;  // guards supervisor_; serialises plug() and unplug()
  std::thread supervisor_;

  // Guarded by core_->mu:
  std::shared_ptr<usb::VirtualDevice> device_;
  std::shared_ptr<AppLink> link_;
  std::unique_ptr<CompanionApp> app_;
  std::unique_ptr<adbd::Connection> adb_connection_;  // the adbd on the device on the bus
  bool vanish_armed_ = false;
  Clock::time_point vanish_at_{};
};

}  // namespace phonesim
