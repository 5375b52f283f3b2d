// The two report descriptors of the head unit's HID devices, written out item by item from
// their documented layout, and small report builders. Shared by the head unit's and the
// phone's HID tests; neither side's code is used to make them.
#pragma once

#include <cstdint>
#include <vector>

namespace hidtest {

// The touch screen's descriptor for a screen of width x height.
inline std::vector<uint8_t> touch_descriptor(uint16_t width, uint16_t height) {
  const auto wl = static_cast<uint8_t>(width), wh = static_cast<uint8_t>(width >> 8);
  const auto hl = static_cast<uint8_t>(height), hh = static_cast<uint8_t>(height >> 8);
  std::vector<uint8_t> d = {0x05, 0x0D, 0x09, 0x04, 0xA1, 0x01};
  for (int k = 0; k < 10; ++k) {
    // clang-format off
    std::vector<uint8_t> block = {
        0x05, 0x0D,      // Usage Page (Digitizer); Usage (Finger) in block 0
        0xA1, 0x02,      // Collection (Logical)
        0x09, 0x42,      // Usage (Tip Switch)
        0x15, 0x00,      // Logical Minimum (0)
        0x25, 0x01,      // Logical Maximum (1)
        0x75, 0x01,      // Report Size (1)
        0x95, 0x01,      // Report Count (1)
        0x81, 0x02,      // Input (Data, Variable, Absolute)
        0x09, 0x32,      // Usage (In Range)
        0x81, 0x02,      // Input (Data, Variable, Absolute)
        0x95, 0x06,      // Report Count (6)
        0x81, 0x03,      // Input (Constant)
        0x09, 0x51,      // Usage (Contact Identifier)
        0x15, 0x00,      // Logical Minimum (0)
        0x25, 0xFF,      // Logical Maximum (255)
        0x75, 0x08,      // Report Size (8)
        0x95, 0x01,      // Report Count (1)
        0x81, 0x02,      // Input (Data, Variable, Absolute)
        0x05, 0x01,      // Usage Page (Generic Desktop)
        0x15, 0x00,      // Logical Minimum (0)
        0x26, wl, wh,    // Logical Maximum (width)
        0x75, 0x10,      // Report Size (16)
        0x09, 0x30,      // Usage (X)
        0x81, 0x02,      // Input (Data, Variable, Absolute)
        0x09, 0x31,      // Usage (Y)
        0x26, hl, hh,    // Logical Maximum (height)
        0x81, 0x02,      // Input (Data, Variable, Absolute)
        0xC0,            // End Collection
    };
    // clang-format on
    if (k == 0) {
      block[0] = 0x09;
      block[1] = 0x22;
    }
    d.insert(d.end(), block.begin(), block.end());
  }
  d.push_back(0xC0);
  return d;
}

inline const std::vector<uint8_t> kKeysDescriptor = {
    0x05, 0x0C, 0x09, 0x01, 0xA1, 0x01, 0x0A, 0x23, 0x02, 0x0A, 0x24, 0x02, 0x0A, 0x40, 0x00, 0x15,
    0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x03, 0x81, 0x02, 0x75, 0x05, 0x95, 0x01, 0x81, 0x03, 0xC0};

// A 60-byte touch report with one entry set.
inline std::vector<uint8_t> touch_report(int entry, uint8_t state, uint8_t contact, uint16_t x,
                                         uint16_t y) {
  std::vector<uint8_t> r(60, 0);
  uint8_t* e = r.data() + 6 * entry;
  e[0] = state;
  e[1] = contact;
  e[2] = static_cast<uint8_t>(x);
  e[3] = static_cast<uint8_t>(x >> 8);
  e[4] = static_cast<uint8_t>(y);
  e[5] = static_cast<uint8_t>(y >> 8);
  return r;
}

}  // namespace hidtest
