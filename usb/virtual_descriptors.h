// Wire forms of the standard descriptors, for GET_DESCRIPTOR requests made with a raw
// control transfer on the virtual bus.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "usb/usb_host.h"

namespace usb::vbus {

std::vector<uint8_t> encode_device_descriptor(const DeviceDescriptor& d);
// The configuration with every interface, alternate setting and endpoint; wTotalLength is
// the full length (a host reads the first 9 bytes, then the whole).
std::vector<uint8_t> encode_config_descriptor(const ConfigDescriptor& c);
// String descriptor 0: the supported language (US English).
std::vector<uint8_t> encode_language_ids();
// UTF-16LE form of an ASCII text, at most 126 characters (bLength is one byte).
std::vector<uint8_t> encode_string_descriptor(std::string_view text);

// Longest text a string descriptor can carry.
constexpr size_t kMaxStringChars = 126;

}  // namespace usb::vbus
