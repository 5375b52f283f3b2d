// The USB device monitor: attach and detach handling, the phone check, the head unit's
// start and the watchdog.
#include "frontend/monitor/monitor.h"

#include <poll.h>
#include <pthread.h>

#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include "frontend/hu/hu_main.h"
#include "frontend/monitor/monitor_log.h"
#include "libkslink/ks_link.h"
#include "platform/poll_wait.h"

namespace monitor {
namespace {

constexpr uint16_t kGoogleVendor = 0x18D1;
constexpr uint16_t kFirstAccessoryPid = 0x2D00, kLastAccessoryPid = 0x2D05;

bool bus_has_apple_device(uint16_t* vid, uint16_t* pid) {
  auto context = usb::default_context();
  if (!context) return false;
  std::vector<std::shared_ptr<usb::Device>> devices;
  if (context->get_device_list(devices) < 0) return false;
  for (const auto& device : devices) {
    usb::DeviceDescriptor d;
    if (device->get_device_descriptor(d) == usb::kSuccess && d.idVendor == kAppleVendor) {
      *vid = d.idVendor;
      *pid = d.idProduct;
      return true;
    }
  }
  return false;
}

}  // namespace

MonitorDeps product_deps(std::function<void(int, int)> report) {
  MonitorDeps deps;
  deps.phone_list = [](AoaPhone* first) { return if_usb_get_aoa_phone_list(first); };
  deps.apple_on_bus = bus_has_apple_device;
  deps.start_hu = [](int vid, int pid) { return StartHUMain(vid, pid); };
  deps.end_session = [] { kl_clear_source(KSLINK_EXIT_NORMAL); };
  deps.report = std::move(report);
  return deps;
}

MonitorDeps UsbMonitor::deps() const {
  std::lock_guard<std::mutex> lock(deps_mu_);
  return deps_;
}

bool UsbMonitor::start(MonitorDeps deps) {
  std::lock_guard<std::mutex> life(life_mu_);
  if (wait_thread_.joinable()) return true;
  if (!attach_.open(kAttachEventName) || !detach_.open(kDetachEventName)) {
    MONITOR_ERROR("the USB driver's events cannot be opened\n");
    attach_.close();
    detach_.close();
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(deps_mu_);
    deps_ = std::move(deps);
  }
  stopping_ = false;
  stop_event_.reset();
  timer_stop_event_.reset();
  try {
    wait_thread_ = std::thread([this] { wait_thread_main(); });
  } catch (const std::exception& e) {
    MONITOR_ERROR("waitUsbDLLThread not started: %s\n", e.what());
    attach_.close();
    detach_.close();
    return false;
  }
  HuMonitorHooks hooks;
  hooks.stop_accessory_timer = [] { usb_monitor().timer_stop(); };
  hooks.clear_hu_running = [] { usb_monitor().clear_hu_running(); };
  hooks.recheck_devices = [] { usb_monitor().CheckAndStartHU(); };
  hu_set_monitor_hooks(hooks);
  running_ = true;
  return true;
}

void UsbMonitor::stop() {
  std::lock_guard<std::mutex> life(life_mu_);
  stopping_ = true;
  stop_event_.set();
  timer_stop_event_.set();
  if (wait_thread_.joinable()) {
    hu_set_monitor_hooks(HuMonitorHooks{});
    wait_thread_.join();
  }
  std::thread timer;
  {
    std::lock_guard<std::mutex> lock(timer_mu_);
    timer = std::move(timer_thread_);
  }
  if (timer.joinable()) timer.join();
  attach_.close();
  detach_.close();
  device_on_ = 0;
  hu_running_ = 0;
  apple_device_ = 0;
  running_ = false;
}

void UsbMonitor::wait_thread_main() {
  pthread_setname_np(pthread_self(), "usb-monitor");
  for (;;) {
    pollfd fds[3] = {
        {attach_.fd(), POLLIN, 0}, {detach_.fd(), POLLIN, 0}, {stop_event_.fd(), POLLIN, 0}};
    const int ready = platform::poll_retry(fds, 3, platform::kWaitInfinite);
    if (stopping_.load() || (fds[2].revents & POLLIN) != 0) return;
    int result = -1;
    if (ready > 0 && (fds[0].revents & POLLIN) != 0 && attach_.try_consume()) {
      result = 0;
    } else if (ready > 0 && (fds[1].revents & POLLIN) != 0 && detach_.try_consume()) {
      result = 1;
    } else if (ready < 0) {
      MONITOR_ERROR("waiting for the USB driver's events failed\n");
      if (stop_event_.wait(1000)) return;  // a lasting failure does not spin
      continue;
    } else {
      continue;  // another reader took the signal
    }
    MONITOR_DEBUG("result = %d \n", result);
    if (result == 0) {
      on_attach();
    } else {
      on_detach();
    }
  }
}

void UsbMonitor::on_attach() {
  MONITOR_DEBUG("waitUsbDLLThread add!\n");
  device_on_ = 1;
  if (checkAOA(nullptr) != 0) return;  // already an accessory, or no phone
  if (device_on_.load() == 0) return;  // an Apple device
  MONITOR_DEBUG("waitUsbDLLThread add! hu_running=%d\n", hu_running_.load());
  const MonitorDeps d = deps();
  if (d.report) d.report(kNoticeAttached, 0);
  if (hu_running_.load() == 0) {
    CheckAndStartHU();
  } else {
    timer_start();
  }
}

void UsbMonitor::on_detach() {
  MONITOR_DEBUG("waitUsbDLLThread remove! \n");
  if (apple_device_.load() == 0) {
    device_on_ = 0;
    const MonitorDeps d = deps();
    if (d.report) d.report(kNoticeDetached, 0);
    timer_stop();
  } else {
    MONITOR_DEBUG("apple device detach! \n");
    apple_device_ = 0;
  }
}

int UsbMonitor::checkAOA(AoaPhone* out) {
  const MonitorDeps d = deps();
  AoaPhone first;
  const int count = d.phone_list ? d.phone_list(&first) : -1;
  if (count < 1) {
    // The phone list passes over Apple devices; the monitor still tells one apart, so that
    // its detach is not taken for a phone's.
    uint16_t vid = 0, pid = 0;
    if (!d.apple_on_bus || !d.apple_on_bus(&vid, &pid)) {
      MONITOR_ERROR("usb get phone list error! ret = %d\n", count);
      return -1;
    }
    first = AoaPhone{};
    first.vid = vid;
    first.pid = pid;
  }
  MONITOR_DEBUG("usb get aoa phone list ret=%d, Phone.idVendor=%x, Phone.idProduct=%x \n", count,
                first.vid, first.pid);
  int result = 0;
  if (first.vid == kGoogleVendor && first.pid >= kFirstAccessoryPid &&
      first.pid <= kLastAccessoryPid) {
    result = 1;
  } else if (first.vid == kAppleVendor) {
    MONITOR_DEBUG("checkAOA find apple device! \n");
    device_on_ = 0;
    apple_device_ = 1;
  }
  if (out != nullptr) *out = std::move(first);
  return result;
}

bool UsbMonitor::settle() {
  return !stop_event_.wait(timings_.settle_ms.load()) && !stopping_.load();
}

void UsbMonitor::CheckAndStartHU() {
  if (stopping_.load()) return;
  {
    std::lock_guard<std::mutex> lock(state_mu_);
    if (device_on_.load() == 0 || hu_running_.load() == 1) {
      MONITOR_DEBUG("device_on = %d, hu_running = %d \n", device_on_.load(), hu_running_.load());
      return;
    }
    // Claimed here, under the lock: a second caller that comes now finds it running and
    // starts nothing, so that one phone never gets two head-unit parts.
    hu_running_ = 1;
  }
  AoaPhone phone;
  const bool settled = settle();
  const int r = settled ? checkAOA(&phone) : -1;
  if (r == 0 && phone.vid != kAppleVendor) {
    MONITOR_DEBUG("monitor start HU...\n");
    ++hu_starts_;
    const MonitorDeps d = deps();
    if (d.start_hu && d.start_hu(phone.vid, phone.pid) == 1) return;
    MONITOR_ERROR("the head-unit part did not start\n");
  } else if (settled) {
    MONITOR_DEBUG("CheckAndStartHU get vid pid failed!\n");
  }
  std::lock_guard<std::mutex> lock(state_mu_);
  hu_running_ = 0;
}

void UsbMonitor::clear_hu_running() { hu_running_ = 0; }

int UsbMonitor::timer_start() {
  std::thread previous;
  {
    std::lock_guard<std::mutex> lock(timer_mu_);
    previous = std::move(timer_thread_);
  }
  if (previous.joinable()) {
    previous.join();
    MONITOR_DEBUG("aoa_timer_exit! \n");
  }
  if (stopping_.load()) return 0;
  MONITOR_DEBUG("aoa_timer start! \n");
  // A stop signalled while no watchdog ran (every session's end signals one) must not end
  // this watchdog before it waited.
  timer_stop_event_.reset();
  std::lock_guard<std::mutex> lock(timer_mu_);
  try {
    timer_thread_ = std::thread([this] { timer_thread_main(); });
  } catch (const std::exception& e) {
    MONITOR_ERROR("aoa_timer not started: %s\n", e.what());
    return 0;
  }
  return 1;
}

void UsbMonitor::timer_stop() {
  timer_stop_event_.set();
  MONITOR_DEBUG("aoa_timer_stop!\n");
  // The thread is not waited for here: this runs on the watchdog itself too (through the
  // head unit's clear-source handling). The next timer_start or stop() joins it.
}

void UsbMonitor::timer_thread_main() {
  pthread_setname_np(pthread_self(), "usb-watchdog");
  MONITOR_DEBUG("aoa_timer start wait!\n");
  const int woke =
      platform::wait_any({&timer_stop_event_, &stop_event_}, timings_.watchdog_ms.load());
  if (woke == 0) {
    MONITOR_DEBUG("aoa_timer WaitForSingleObject exit! WAIT_OBJECT_0 \n");
    return;
  }
  if (woke == 1 || stopping_.load()) return;
  MONITOR_DEBUG("aoa_timer WaitForSingleObject exit! WAIT_TIMEOUT \n");
  if (hu_running_.load() != 1) return;
  const uint64_t starts = hu_starts_.load();
  const MonitorDeps d = deps();
  if (d.end_session) d.end_session();
  // The session's end restarts the head unit itself when it finds the phone; a second
  // start here would give the phone two head-unit parts.
  if (hu_starts_.load() != starts) return;
  hu_running_ = 0;
  if (!settle()) return;
  CheckAndStartHU();
}

UsbMonitor& usb_monitor() {
  static UsbMonitor* monitor = new UsbMonitor;  // outlives the threads that call it
  return *monitor;
}

}  // namespace monitor

extern "C" {

int checkAOA(AoaPhone* out) { return monitor::usb_monitor().checkAOA(out); }
void CheckAndStartHU(void) { monitor::usb_monitor().CheckAndStartHU(); }
int timer_start(void) { return monitor::usb_monitor().timer_start(); }
void timer_stop(void) { monitor::usb_monitor().timer_stop(); }

}  // extern "C"
