// The two report descriptors of the head unit's HID devices, written out item by item from
// their documented layout, and small report builders. Shared by the head unit's and the
// phone's HID tests; neither side's code is used to make them.
#pragma once

#include <cstdint>
#include <vector>

namespace hidtest {

// The touch screen's descriptor for a screen of width x height.
inline std::vector<uint8_t> touch_descriptor(uint16_t width, uint16_t height) {
  std::vector<uint8_t> d = {0x05, 0x0D, 0x09, 0x04, 0xA1, 0x01};
  for (int k = 0; k < 10; ++k) {
    const std::vector<uint8_t> block = {
        static_cast<uint8_t>(k == 0 ? 0x09 : 0x05), static_cast<uint8_t>(k == 0 ? 0x22 : 0x0D),
        0xA1, 0x02, 0x09, 0x42, 0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x01, 0x81, 0x02,
        0x09, 0x32, 0x81, 0x02, 0x95, 0x06, 0x81, 0x03, 0x09, 0x51, 0x15, 0x00, 0x25, 0xFF,
        0x75, 0x08, 0x95, 0x01, 0x81, 0x02, 0x05, 0x01, 0x15, 0x00,
        0x26, static_cast<uint8_t>(width), static_cast<uint8_t>(width >> 8),
        0x75, 0x10, 0x09, 0x30, 0x81, 0x02, 0x09, 0x31,
        0x26, static_cast<uint8_t>(height), static_cast<uint8_t>(height >> 8),
        0x81, 0x02, 0xC0};
    d.insert(d.end(), block.begin(), block.end());
  }
  d.push_back(0xC0);
  return d;
}

inline const std::vector<uint8_t> kKeysDescriptor = {
    0x05, 0x0C, 0x09, 0x01, 0xA1, 0x01, 0x0A, 0x23, 0x02, 0x0A, 0x24,
    0x02, 0x0A, 0x40, 0x00, 0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95,
    0x03, 0x81, 0x02, 0x75, 0x05, 0x95, 0x01, 0x81, 0x03, 0xC0};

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
