// USB hot-plug notices to the USB driver's named events.
#include "frontend/monitor/hotplug_source.h"

#include <vector>

#include "frontend/monitor/monitor.h"
#include "frontend/monitor/monitor_log.h"

namespace monitor {

// Turns the USB context's hot-plug callbacks into two named events, attach and detach. Starting
// opens the events and stores the context before it registers, because on_hotplug drops notices
// while context_ is null; stopping clears context_, deregisters, then closes the events. mu_ is
// not held while registering or deregistering, since the callback takes it.
bool HotplugSource::start(std::shared_ptr<usb::Context> context) {
  if (!context) return false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (context_) return true;
    if (!attach_.open(kAttachEventName) || !detach_.open(kDetachEventName)) {
      MONITOR_ERROR("the USB driver's events cannot be opened\n");
      attach_.close();
      detach_.close();
      return false;
    }
    context_ = context;
  }
  // Called on the backend's own thread: it only sets an event.
  const int handle = context->hotplug_register(
      [this](const std::shared_ptr<usb::Device>&, usb::HotplugEvent event) { on_hotplug(event); });
  if (handle <= 0) {
    MONITOR_ERROR("USB hot-plug notices not available (%s): only devices present now count\n",
                  usb::error_name(handle));
  }
  std::lock_guard<std::mutex> lock(mu_);
  handle_ = handle > 0 ? handle : 0;
  std::vector<std::shared_ptr<usb::Device>> present;
  // Listing after registering leaves no gap: with notices available, a device that arrives in
  // between is seen by the callback, the list or both.
  if (context->get_device_list(present) > 0 && !present.empty()) {
    MONITOR_DEBUG("%zu USB devices present at start\n", present.size());
    attach_.set();
  }
  return true;
}

void HotplugSource::stop() {
  std::shared_ptr<usb::Context> context;
  int handle = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The move leaves context_ null, so a second stop() finds nothing to deregister.
    context = std::move(context_);
    handle = handle_;
    handle_ = 0;
  }
  // After deregistering no callback runs any more; one in progress has returned.
  if (context && handle > 0) context->hotplug_deregister(handle);
  std::lock_guard<std::mutex> lock(mu_);
  attach_.close();
  detach_.close();
}

void HotplugSource::on_hotplug(usb::HotplugEvent event) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!context_) return;
  if (event == usb::HotplugEvent::kArrived) {
    attach_.set();
  } else {
    detach_.set();
  }
}

}  // namespace monitor
