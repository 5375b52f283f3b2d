// The demo on real USB: looks for a phone through the accessory layer's phone enumeration,
// says what it found, or why nothing was found, and ends. It does not link with a real
// phone: that needs the companion app and the head-unit host process.
#include <chrono>
#include <memory>
#include <vector>

#include "libaoa/usb_aoa.h"
#include "libkslink/ks_link.h"
#include "platform/platform.h"
#include "tools/demo_common.h"
#include "usb/usb_host.h"

namespace demo {
namespace {

// Each look sends the accessory protocol request to every device this user may open, so
// the looks are spaced out.
constexpr uint32_t kLookPauseMs = 500;
constexpr uint8_t kHubClass = 9;

// Lists the devices this user may not open: the usual reason why a plugged-in phone is
// not found (see the README's "When no phone is found").
void report_devices_not_opened() {
  const std::shared_ptr<usb::Context> context = usb::default_context();
  std::vector<std::shared_ptr<usb::Device>> devices;
  if (!context || context->get_device_list(devices) < 0) return;
  int listed = 0;
  for (const auto& device : devices) {
    usb::DeviceDescriptor d;
    if (device->get_device_descriptor(d) != usb::kSuccess || d.bDeviceClass == kHubClass) {
      continue;
    }
    std::shared_ptr<usb::DeviceHandle> handle;
    const int r = device->open(handle);
    if (r == usb::kSuccess && handle) {
      handle->close();
      continue;
    }
    if (listed++ == 0) step("USB devices this user may not open:");
    step("  %04X:%04X (bus %u, address %u): %s", d.idVendor, d.idProduct, device->bus_number(),
         device->address(), usb::error_name(r));
  }
  if (listed > 0) {
    step(
        "a phone among them needs the udev rule and the plugdev group (README, "
        "\"When no phone is found\")");
  }
}

}  // namespace

int look_for_real_phone(int wait_seconds) {
  if (kl_usb_init() < 0) {
    step("the USB host (libusb) could not start: this system gives no USB access here");
    return kExitNoUsb;
  }
  step("looking for a phone on USB (libusb) for up to %d s", wait_seconds);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait_seconds);
  AoaPhone found;
  int count = 0;
  for (;;) {
    count = kl_usb_get_aoa_phone_list(&found);
    if (count > 0 || std::chrono::steady_clock::now() >= deadline) break;
    platform::sleep_ms(kLookPauseMs);
  }
  // The enumeration keeps each phone open for the mode switch; nothing here switches.
  found.handle.reset();
  for (int i = 0; i < AOA_PHONE_MAX; ++i) kl_usb_close_phone(i);

  int code = kExitNoPhone;
  if (count > 0) {
    if (aoa::is_accessory_pid(found.vid, found.pid)) {
      step("phone found: %04X:%04X \"%s\" \"%s\" serial \"%s\", already in accessory mode",
           found.vid, found.pid, found.manufacturer, found.product, found.serial);
    } else {
      step("phone found: %04X:%04X \"%s\" \"%s\" serial \"%s\", accessory protocol %u", found.vid,
           found.pid, found.manufacturer, found.product, found.serial, found.aoa_version);
    }
    if (count > 1) step("%d phones found; the first one is shown", count);
    step("linking a real phone is not available yet: this program stops after finding it");
    code = kExitPhoneNotLinked;
  } else {
    step("no phone found (phone enumeration result %d)", count);
    report_devices_not_opened();
  }
  kl_usb_exit();
  return code;
}

}  // namespace demo
