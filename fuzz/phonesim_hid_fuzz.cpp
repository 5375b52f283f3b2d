// The simulated phone's HID side: accessory requests 54..57 as a head unit might send them
// (register with a length, the descriptor in pieces, events, unregister), each record of
// the input one request: request (54 + byte % 4), value, index, length byte and data.
// Descriptors are parsed and reports read through the parsed layout.
#include "fuzz/fuzz_usb.h"
#include "phonesim/hid_devices.h"
#include "phonesim/hid_report_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzusb::Input in(data, size);
  phonesim::HidDevices devices;
  phonesim::TouchLog touches;
  phonesim::KeyLog keys;
  while (!in.empty()) {
    const uint8_t request = static_cast<uint8_t>(54 + in.byte() % 4);
    const uint16_t value = in.u16() % 4;
    const uint16_t index = in.u16();
    const auto bytes = in.take(in.byte());
    devices.serve(1, request, value, index, bytes, touches, keys);
  }
  for (const auto& device : devices.devices()) {
    // The whole descriptor once more, straight to the parser, and each field read from
    // the descriptor's own bytes as a report.
    const auto parsed = phonesim::parse_hid_descriptor(device.descriptor);
    if (!parsed.layout) continue;
    for (const auto& field : parsed.layout->inputs) {
      phonesim::hid_field_value(field, device.descriptor);
    }
  }
  return 0;
}
