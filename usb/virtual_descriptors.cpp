/*
 * Turns descriptor structs into the little-endian byte strings a USB control read returns. Each
 * encoder builds its vector front to back, with the 16-bit fields written low byte first. The
 * configuration encoder walks interfaces, alternate settings and endpoints depth first and patches
 * the total length in last. The functions share no state and can be called in any order.
 */
#include "usb/virtual_descriptors.h"

#include <algorithm>

namespace usb::vbus {

namespace {
void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v & 0xFF));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
}  // namespace

std::vector<uint8_t> encode_device_descriptor(const DeviceDescriptor& d) {
  std::vector<uint8_t> out{18, 1};
  put16(out, d.bcdUSB);
  out.push_back(d.bDeviceClass);
  out.push_back(d.bDeviceSubClass);
  out.push_back(d.bDeviceProtocol);
  out.push_back(d.bMaxPacketSize0);
  put16(out, d.idVendor);
  put16(out, d.idProduct);
  put16(out, d.bcdDevice);
  out.push_back(d.iManufacturer);
  out.push_back(d.iProduct);
  out.push_back(d.iSerialNumber);
  out.push_back(d.bNumConfigurations);
  return out;
}

std::vector<uint8_t> encode_config_descriptor(const ConfigDescriptor& c) {
  // Bytes 2 and 3 stay zero until the walk below ends. Byte 4 counts interfaces, so one with three
  // alternate settings adds 1 here but three 9-byte blocks to the output.
  std::vector<uint8_t> out{
      9, 2, 0, 0, static_cast<uint8_t>(c.interfaces.size()), c.bConfigurationValue, 0, 0x80, 250};
  for (const Interface& itf : c.interfaces) {
    for (const InterfaceDescriptor& alt : itf.altsettings) {
      out.insert(out.end(), {9, 4, alt.bInterfaceNumber, alt.bAlternateSetting,
                             static_cast<uint8_t>(alt.endpoints.size()), alt.bInterfaceClass,
                             alt.bInterfaceSubClass, alt.bInterfaceProtocol, 0});
      for (const EndpointDescriptor& ep : alt.endpoints) {
        out.insert(out.end(), {7, 5, ep.bEndpointAddress, ep.bmAttributes});
        put16(out, ep.wMaxPacketSize);
        out.push_back(ep.bInterval);
      }
    }
  }
  // One setting with two endpoints gives 9 + 9 + 2 * 7 = 32, stored as 32, 0. The clamp keeps a
  // larger size from wrapping in the 16-bit field.
  const auto total = static_cast<uint16_t>(std::min<size_t>(out.size(), 0xFFFF));
  out[2] = static_cast<uint8_t>(total & 0xFF);
  out[3] = static_cast<uint8_t>(total >> 8);
  return out;
}

std::vector<uint8_t> encode_language_ids() { return {4, 3, 0x09, 0x04}; }

std::vector<uint8_t> encode_string_descriptor(std::string_view text) {
  // At 126 characters the length byte is 254; 127 would make it 256, which wraps to 0.
  const size_t n = std::min(text.size(), kMaxStringChars);
  std::vector<uint8_t> out{static_cast<uint8_t>(2 + 2 * n), 3};
  // The cast through uint8_t keeps a negative char from sign-extending into the high byte.
  for (size_t i = 0; i < n; ++i) put16(out, static_cast<uint8_t>(text[i]));
  return out;
}

}  // namespace usb::vbus
