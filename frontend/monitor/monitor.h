// The USB device monitor: it waits for the USB driver's attach and detach signals (the
// named events "G_EVENT_USBWRAPPER_ATTACH" and "G_EVENT_USBWRAPPER_DETACH"), classifies the
// attached device and starts the head-unit part for a phone that still has to be switched
// into accessory mode. A 5 s watchdog restarts the head-unit part when another phone is
// plugged in while a session is still marked running.
//
// Threads: waitUsbDLLThread (start() starts it, stop() joins it) and one watchdog at a
// time (timer_start starts it after joining the one before; stop() joins the last one).
// The head-unit part calls CheckAndStartHU, timer_stop and clear_hu_running from its own
// threads through the hooks that start() installs.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "libaoa/usb_aoa.h"
#include "platform/named_event.h"
#include "platform/platform.h"

namespace monitor {

constexpr const char* kAttachEventName = "G_EVENT_USBWRAPPER_ATTACH";
constexpr const char* kDetachEventName = "G_EVENT_USBWRAPPER_DETACH";
constexpr uint16_t kAppleVendor = 0x05AC;
// Head-unit notices the monitor sends.
constexpr int kNoticeAttached = 15, kNoticeDetached = 16;

// The product keeps these values; tests shorten them.
struct MonitorTimings {
  std::atomic<int> watchdog_ms{5000};  // a new phone while a session is marked running
  std::atomic<int> settle_ms{50};      // pause before the phone list is read again
};

// What the monitor calls outside itself. Tests replace them.
struct MonitorDeps {
  // The accessory layer's phone list: the phone count (or an error), the first phone's
  // record in *first.
  std::function<int(AoaPhone* first)> phone_list;
  // An Apple device on the bus (the phone list passes over them); its ids when found.
  std::function<bool(uint16_t* vid, uint16_t* pid)> apple_on_bus;
  // Starts the head-unit part for a phone (StartHUMain): 1 when started.
  std::function<int(int vid, int pid)> start_hu;
  // Ends the running session as a normal end: the head unit's disconnect handling and its
  // clear-source handling with restart (through the link's end report).
  std::function<void()> end_session;
  // A head-unit notice to the host (HandleHUMsg).
  std::function<void(int notice, int parameter)> report;
};
// The product's: the accessory layer, the bus of the USB context, StartHUMain and the
// link's end report; notices go to report.
MonitorDeps product_deps(std::function<void(int notice, int parameter)> report);

class UsbMonitor {
 public:
  UsbMonitor() = default;
  ~UsbMonitor() { stop(); }
  UsbMonitor(const UsbMonitor&) = delete;
  UsbMonitor& operator=(const UsbMonitor&) = delete;

  // Opens the two named events and starts waitUsbDLLThread; installs the head unit's
  // monitor hooks. false when the events cannot be opened or the thread cannot start.
  // A monitor that runs already stays as it is (true).
  bool start(MonitorDeps deps);
  // Stops and joins both threads; later calls of CheckAndStartHU start nothing. The state
  // flags go back to 0, so that start() may be called again. May be called twice.
  void stop();
  bool running() const { return running_.load(); }

  // 1: the first phone is in accessory mode; 0: a phone that is not (an Apple device
  // included); -1: no phone or the list failed. out receives the first phone's record.
  int checkAOA(AoaPhone* out);
  void CheckAndStartHU();
  // 1 when a watchdog runs afterwards.
  int timer_start();
  void timer_stop();
  void clear_hu_running();

  int device_on() const { return device_on_.load(); }
  int hu_running() const { return hu_running_.load(); }
  int apple_device() const { return apple_device_.load(); }
  // How many times the head-unit part was started.
  uint64_t hu_starts() const { return hu_starts_.load(); }
  MonitorTimings& timings() { return timings_; }

 private:
  void wait_thread_main();
  void on_attach();
  void on_detach();
  void timer_thread_main();
  MonitorDeps deps() const;
  // Sleeps the settle time; false when the monitor stops meanwhile.
  bool settle();

  mutable std::mutex deps_mu_;  // guards deps_
  MonitorDeps deps_;

  // The state lock: the check of device_on and hu_running in CheckAndStartHU, and the
  // claim of hu_running that follows it.
  std::mutex state_mu_;
  std::atomic<int> device_on_{0};
  std::atomic<int> hu_running_{0};
  std::atomic<int> apple_device_{0};
  std::atomic<uint64_t> hu_starts_{0};

  std::mutex life_mu_;  // guards wait_thread_ and the named events' open and close
  std::thread wait_thread_;
  std::atomic<bool> running_{false};
  std::atomic<bool> stopping_{false};
  platform::NamedEvent attach_, detach_;  // read only by waitUsbDLLThread
  platform::Event stop_event_{true};      // manual-reset: set while stopping

  std::mutex timer_mu_;  // guards timer_thread_ (the watchdog's record)
  std::thread timer_thread_;
  platform::Event timer_stop_event_;  // auto-reset

  MonitorTimings timings_;
};

UsbMonitor& usb_monitor();

}  // namespace monitor

extern "C" {
int checkAOA(AoaPhone* out);
void CheckAndStartHU(void);
int timer_start(void);
void timer_stop(void);
}
