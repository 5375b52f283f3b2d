// The monitor's source of the USB driver's signals: the USB host's hot-plug callbacks (of
// libusb, or of the virtual bus) set the named events "G_EVENT_USBWRAPPER_ATTACH" and
// "G_EVENT_USBWRAPPER_DETACH". Devices already on the bus at start set the attach event
// once.
#pragma once

#include <memory>
#include <mutex>

#include "platform/named_event.h"
#include "usb/usb_host.h"

namespace monitor {

class HotplugSource {
 public:
  HotplugSource() = default;
  ~HotplugSource() { stop(); }
  HotplugSource(const HotplugSource&) = delete;
  HotplugSource& operator=(const HotplugSource&) = delete;

  // Registers with the context's hot-plug notices. false when the events cannot be opened;
  // a context without hot-plug notices is logged, and only the devices present now count.
  bool start(std::shared_ptr<usb::Context> context);
  // Deregisters; no event is set after it returns. May be called twice.
  void stop();

 private:
  void on_hotplug(usb::HotplugEvent event);

  std::mutex mu_;  // guards everything below; held while an event is set
  std::shared_ptr<usb::Context> context_;
  int handle_ = 0;
  platform::NamedEvent attach_, detach_;
};

}  // namespace monitor
