// The phone's reader of HID report descriptors: short items (main, global, local), usage
// pages, report size and count, logical ranges, collections and report ids. It yields the
// input fields with their bit positions, so that reports are read by their layout. Every
// count that comes from the descriptor is bounded; a descriptor outside the bounds is
// refused with a reason.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace phonesim {

// Usage pages and usages the phone understands (page in the high 16 bits).
constexpr uint32_t hid_usage(uint16_t page, uint16_t id) { return (uint32_t{page} << 16) | id; }
constexpr uint16_t kHidPageGenericDesktop = 0x01;
constexpr uint16_t kHidPageDigitizer = 0x0D;
constexpr uint16_t kHidPageConsumer = 0x0C;
constexpr uint32_t kHidUsageX = hid_usage(kHidPageGenericDesktop, 0x30);
constexpr uint32_t kHidUsageY = hid_usage(kHidPageGenericDesktop, 0x31);
constexpr uint32_t kHidUsageTouchScreen = hid_usage(kHidPageDigitizer, 0x04);
constexpr uint32_t kHidUsageTipSwitch = hid_usage(kHidPageDigitizer, 0x42);
constexpr uint32_t kHidUsageInRange = hid_usage(kHidPageDigitizer, 0x32);
constexpr uint32_t kHidUsageContactId = hid_usage(kHidPageDigitizer, 0x51);
constexpr uint32_t kHidUsageConsumerControl = hid_usage(kHidPageConsumer, 0x01);
constexpr uint32_t kHidUsageHome = hid_usage(kHidPageConsumer, 0x223);
constexpr uint32_t kHidUsageBack = hid_usage(kHidPageConsumer, 0x224);
constexpr uint32_t kHidUsageMenu = hid_usage(kHidPageConsumer, 0x40);

// Bounds on what a descriptor may ask for.
constexpr size_t kHidMaxDescriptor = 4096;
constexpr size_t kHidMaxFields = 1024;
constexpr size_t kHidMaxReportBytes = 512;
constexpr int kHidMaxDepth = 16;            // nested collections
constexpr int kHidMaxGlobalStack = 8;       // push without pop
constexpr uint32_t kHidMaxReportSize = 32;  // bits of one field

struct HidCollection {
  uint8_t kind = 0;    // 0 physical, 1 application, 2 logical, ...
  uint32_t usage = 0;  // 0 when none was given
  int parent = -1;     // index in HidLayout::collections
};

// One input value of a report.
struct HidField {
  uint8_t report_id = 0;    // 0: the device uses no report ids
  uint32_t bit_offset = 0;  // from the first byte after the report id
  uint32_t bit_size = 0;
  uint32_t usage = 0;  // 0 for constant (padding) fields
  int32_t logical_min = 0, logical_max = 0;
  bool constant = false;
  bool variable = true;
  int collection = -1;  // innermost collection, index in HidLayout::collections
};

struct HidLayout {
  std::vector<HidCollection> collections;
  std::vector<HidField> inputs;
  bool report_ids = false;
  // Bytes of the input report with this id (without the id byte); 0 when it has none.
  size_t input_bytes(uint8_t report_id) const;
  // The application collection's usage of the first top-level collection, 0 if none.
  uint32_t application() const;
};

struct HidParseResult {
  std::optional<HidLayout> layout;
  std::string error;  // why the descriptor was refused
};

HidParseResult parse_hid_descriptor(std::span<const uint8_t> descriptor);

// The field's value in a report (bytes after the report id), sign-extended when the logical
// minimum is negative; 0 for a field past the report's end.
int64_t hid_field_value(const HidField& field, std::span<const uint8_t> report);

}  // namespace phonesim
