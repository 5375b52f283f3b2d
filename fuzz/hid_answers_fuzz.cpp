// The HID set-up and reports against the phone's answers: every control request is
// answered with a result taken from the input (bytes moved, or any error, or more than
// asked, as a misbehaving backend might), for a screen size and descriptor offsets that
// come from the input too.
#include <array>

#include "fuzz/fuzz_env.h"
#include "fuzz/fuzz_usb.h"
#include "libaoa/usb_aoa.h"
#include "libkslink/ks_link_input.h"

namespace {

fuzzusb::Input* g_input = nullptr;  // the input being run (one at a time)

int answer(uint8_t, uint8_t, uint16_t, uint16_t, uint8_t*, uint16_t length) {
  if (g_input == nullptr || g_input->empty()) return length;
  const uint8_t kind = g_input->byte();
  switch (kind % 4) {
    case 0:
      return length;
    case 1:
      return -static_cast<int>(g_input->byte() % 13);  // 0 or a usb error
    case 2:
      return g_input->byte() % (length + 2);  // part of it, or one more
    default:
      return static_cast<int16_t>(g_input->u16());
  }
}

fuzzusb::FuzzDevice& device() {
  static const std::shared_ptr<fuzzusb::FuzzDevice> d = [] {
    fuzzenv::init();
    auto made = fuzzusb::make_accessory();
    made->set_control(answer);
    usb::set_default_context(std::make_shared<fuzzusb::FuzzContext>(made));
    if_usb_init();
    return made;
  }();
  return *d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzusb::FuzzDevice& d = device();
  fuzzusb::Input in(data, size);
  const int x_offset = static_cast<int16_t>(in.u16());
  const int y_offset = static_cast<int16_t>(in.u16());
  const int width = in.u16();
  const int height = in.u16();
  g_input = &in;
  int function = 0;
  if_usb_aoa_init(0, &function);
  std::shared_ptr<usb::DeviceHandle> handle;
  d.open(handle);
  aoa_hid_device_init(handle.get(), x_offset, y_offset, in.byte(), in.byte(), in.byte(), in.byte());
  kslink::link_input().hid_device_init(width, height);
  std::array<uint8_t, AOA_HID_TOUCH_REPORT_LEN> report{};
  for (auto& b : report) b = in.byte();
  if_aoa_send_hid_event(AOA_HID_TOUCH_ID, report.data(), static_cast<int>(report.size()));
  if_aoa_send_hid_event(AOA_HID_KEYS_ID, report.data(), AOA_HID_KEYS_REPORT_LEN);
  if_aoa_unregister_hid(AOA_HID_KEYS_ID);
  std::array<uint8_t, AOA_HID_TOUCH_DESC_LEN> descriptor;
  aoa_hid_touch_descriptor(descriptor.data());
  kslink::link_input().session_end();
  if_usb_aoa_exit();
  g_input = nullptr;
  return 0;
}
