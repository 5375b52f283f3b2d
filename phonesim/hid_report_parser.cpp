/*
 * Parses a HID report descriptor into a flat list of input fields with bit offsets, and reads
 * field values out of reports. The parser walks the items once: global items set state that lasts,
 * local items collect usages for the next main item, and an input item turns both into fields. The
 * first error ends the parse and yields its reason without a layout.
 */
#include "phonesim/hid_report_parser.h"

#include <algorithm>
#include <array>
#include <map>

namespace phonesim {

namespace {

enum ItemType : uint8_t { kMain = 0, kGlobal = 1, kLocal = 2 };

enum MainTag : uint8_t {
  kInput = 0x8,
  kOutput = 0x9,
  kCollection = 0xA,
  kFeature = 0xB,
  kEndCollection = 0xC
};

enum GlobalTag : uint8_t {
  kUsagePage = 0x0,
  kLogicalMin = 0x1,
  kLogicalMax = 0x2,
  kReportSize = 0x7,
  kReportId = 0x8,
  kReportCount = 0x9,
  kPush = 0xA,
  kPop = 0xB
};

enum LocalTag : uint8_t { kUsage = 0x0, kUsageMin = 0x1, kUsageMax = 0x2 };

constexpr uint8_t kLongItemPrefix = 0xFE;
constexpr uint32_t kDataConstant = 0x01;
constexpr uint32_t kDataVariable = 0x02;

struct Globals {
  uint16_t usage_page = 0;
  int64_t logical_min = 0;
  // Kept raw with its size because the sign is settled against the minimum, which may come later
  // in the descriptor; add_fields decides.
  uint32_t logical_max_raw = 0;
  int logical_max_size = 0;
  uint32_t report_size = 0;
  uint32_t report_count = 0;
  uint8_t report_id = 0;
};

struct Locals {
  std::vector<uint32_t> usages;
  std::optional<uint32_t> usage_min;
  void clear() {
    usages.clear();
    usage_min.reset();
  }
};

// The size decides the sign: FF in one byte is -1, but FF 00 in two bytes is 255. An item without
// data gives 0.
int64_t sign_extend(uint32_t raw, int size) {
  switch (size) {
    case 1:
      return static_cast<int8_t>(raw);
    case 2:
      return static_cast<int16_t>(raw);
    case 4:
      return static_cast<int32_t>(raw);
    default:
      return 0;
  }
}

// A usage given in 1 or 2 bytes takes the current usage page; one in 4 bytes carries its own.
uint32_t full_usage(uint32_t raw, int size, uint16_t page) {
  return size == 4 ? raw : hid_usage(page, static_cast<uint16_t>(raw));
}

// Good for one run, since the state starts empty and the layout is moved out at the end.
class Parser {
 public:
  HidParseResult run(std::span<const uint8_t> d) {
    if (d.empty()) return fail("empty descriptor");
    if (d.size() > kHidMaxDescriptor) return fail("descriptor longer than 4096 bytes");
    size_t at = 0;
    while (at < d.size()) {
      const uint8_t prefix = d[at++];
      if (prefix == kLongItemPrefix) {
        // Both the length byte and the tag byte must be there before the length is read.
        if (at + 2 > d.size()) return fail("long item cut short");
        const size_t length = d[at];
        // Skips length, tag and data: with the prefix at 0 and a length of 3, the next item starts
        // at 6.
        at += 2 + length;
        if (at > d.size()) return fail("long item cut short");
        continue;
      }
      // The prefix holds the size in bits 0-1, where 3 stands for 4 bytes, the type in bits 2-3
      // and the tag in bits 4-7. For 26 FF 0F that is size 2, type 1 (global) and tag 2 (logical
      // maximum), with the little-endian value 0x0FFF = 4095.
      const int size = (prefix & 3) == 3 ? 4 : (prefix & 3);
      if (at + static_cast<size_t>(size) > d.size()) return fail("item cut short");
      uint32_t raw = 0;
      for (int i = 0; i < size; ++i) raw |= uint32_t{d[at + static_cast<size_t>(i)]} << (8 * i);
      at += static_cast<size_t>(size);
      const auto type = static_cast<uint8_t>((prefix >> 2) & 3);
      const auto tag = static_cast<uint8_t>(prefix >> 4);
      // Stays true for the reserved type 3, so such items are skipped.
      bool ok = true;
      if (type == kMain) ok = main_item(tag, raw);
      if (type == kGlobal) ok = global_item(tag, raw, size);
      if (type == kLocal) ok = local_item(tag, raw, size);
      if (!ok) return {std::nullopt, error_};
    }
    if (!open_.empty()) return fail("collection not closed");
    return {std::move(layout_), {}};
  }

 private:
  HidParseResult fail(std::string why) { return {std::nullopt, std::move(why)}; }
  bool refuse(std::string why) {
    error_ = std::move(why);
    return false;
  }

  bool main_item(uint8_t tag, uint32_t raw) {
    switch (tag) {
      case kCollection: {
        if (static_cast<int>(open_.size()) >= kHidMaxDepth) return refuse("collections too deep");
        if (layout_.collections.size() >= kHidMaxFields) return refuse("too many collections");
        HidCollection c;
        c.kind = static_cast<uint8_t>(raw);
        c.usage = locals_.usages.empty() ? 0 : locals_.usages.front();
        // Parents are indexes into layout_.collections, which only grows, so they stay valid; -1
        // marks the top level.
        c.parent = open_.empty() ? -1 : open_.back();
        layout_.collections.push_back(c);
        open_.push_back(static_cast<int>(layout_.collections.size() - 1));
        break;
      }
      case kEndCollection:
        if (open_.empty()) return refuse("end collection without collection");
        open_.pop_back();
        break;
      case kInput:
        if (!add_fields(raw)) return false;
        break;
      case kOutput:
      case kFeature:
        break;  // the phone reads input reports only
      default:
        return refuse("unknown main item");
    }
    // Usages serve one main item only. Output and feature items must clear them too, or their
    // usages would go to the next input field.
    locals_.clear();
    return true;
  }

  bool add_fields(uint32_t data) {
    const Globals& g = globals_;
    if (g.report_size > kHidMaxReportSize) return refuse("report size over 32 bits");
    if (g.report_count > kHidMaxFields) return refuse("report count too large");
    // A reference, so the loop below advances the total for this report id. Each id has its own,
    // which lets a descriptor switch between ids and carry on where each left off.
    uint32_t& bits = bits_[g.report_id];
    // Checked for the whole item before a field is added. Eight 1-bit fields and then two of 16
    // bits get offsets 0 to 7, 8 and 24, and end at 40 bits.
    const uint64_t end = uint64_t{bits} + uint64_t{g.report_size} * g.report_count;
    if (end > kHidMaxReportBytes * 8) return refuse("report longer than 512 bytes");
    if (layout_.inputs.size() + g.report_count > kHidMaxFields) return refuse("too many fields");
    const bool constant = (data & kDataConstant) != 0;
    // A logical maximum that reads negative beside a non-negative minimum was meant
    // unsigned (25 FF is 255 for a contact identifier).
    int64_t max = sign_extend(g.logical_max_raw, g.logical_max_size);
    if (g.logical_min >= 0 && max < g.logical_min) max = g.logical_max_raw;
    for (uint32_t i = 0; i < g.report_count; ++i) {
      HidField f;
      f.report_id = g.report_id;
      f.bit_offset = bits;
      f.bit_size = g.report_size;
      f.constant = constant;
      f.variable = (data & kDataVariable) != 0;
      f.logical_min = static_cast<int32_t>(g.logical_min);
      // An unsigned 32-bit maximum such as FFFFFFFF does not fit the field and is cut to
      // INT32_MAX.
      f.logical_max = static_cast<int32_t>(std::min<int64_t>(max, INT32_MAX));
      f.collection = open_.empty() ? -1 : open_.back();
      // Constant fields are padding: they get no usage but are still listed, so that input_bytes
      // counts them.
      if (!constant) f.usage = usage_at(i);
      layout_.inputs.push_back(f);
      bits += g.report_size;
    }
    return true;
  }

  // The usage of the i-th value: the i-th usage listed, else the last one.
  uint32_t usage_at(uint32_t i) const {
    if (locals_.usages.empty()) return 0;
    // With two usages and three values, the third value takes the second usage.
    return locals_.usages[std::min<size_t>(i, locals_.usages.size() - 1)];
  }

  bool global_item(uint8_t tag, uint32_t raw, int size) {
    switch (tag) {
      case kUsagePage:
        globals_.usage_page = static_cast<uint16_t>(raw);
        break;
      case kLogicalMin:
        globals_.logical_min = sign_extend(raw, size);
        break;
      case kLogicalMax:
        globals_.logical_max_raw = raw;
        globals_.logical_max_size = size;
        break;
      case kReportSize:
        globals_.report_size = raw;
        break;
      case kReportCount:
        globals_.report_count = raw;
        break;
      case kReportId:
        if (raw == 0 || raw > 0xFF) return refuse("report id outside 1..255");
        globals_.report_id = static_cast<uint8_t>(raw);
        // Never reset, not even by a pop: once one id is declared, reports are read as starting
        // with an id byte.
        layout_.report_ids = true;
        break;
      case kPush:
        if (static_cast<int>(stack_.size()) >= kHidMaxGlobalStack) return refuse("push too deep");
        stack_.push_back(globals_);
        break;
      case kPop:
        if (stack_.empty()) return refuse("pop without push");
        // Restores the report id as well, but not the bit totals in bits_, so fields after a pop
        // continue behind those already added.
        globals_ = stack_.back();
        stack_.pop_back();
        break;
      default:
        break;  // physical range, unit, exponent: not needed to read values
    }
    return true;
  }

  bool local_item(uint8_t tag, uint32_t raw, int size) {
    const uint32_t usage = full_usage(raw, size, globals_.usage_page);
    switch (tag) {
      case kUsage:
        if (locals_.usages.size() >= kHidMaxFields) return refuse("too many usages");
        locals_.usages.push_back(usage);
        break;
      case kUsageMin:
        locals_.usage_min = usage;
        break;
      case kUsageMax: {
        if (!locals_.usage_min || usage < *locals_.usage_min) return refuse("bad usage range");
        // The range includes both ends and adds one usage more than the difference, hence >=: 1 to
        // 3 differs by 2 but adds three. The first test bounds the range itself, the second the
        // list with the range added.
        if (usage - *locals_.usage_min >= kHidMaxFields ||
            locals_.usages.size() + (usage - *locals_.usage_min) >= kHidMaxFields) {
          return refuse("usage range too large");
        }
        for (uint32_t u = *locals_.usage_min; u <= usage; ++u) locals_.usages.push_back(u);
        locals_.usage_min.reset();
        break;
      }
      default:
        break;  // designators and strings: not needed
    }
    return true;
  }

  HidLayout layout_;
  Globals globals_;
  Locals locals_;
  std::vector<Globals> stack_;
  std::vector<int> open_;             // indexes of the open collections
  std::map<uint8_t, uint32_t> bits_;  // bits so far of each report id's input report
  std::string error_;
};

}  // namespace

// The end of the last field, rounded up to bytes: 13 bits need 2. The report id byte is not
// included, and an id without input fields gives 0.
size_t HidLayout::input_bytes(uint8_t report_id) const {
  uint32_t bits = 0;
  for (const HidField& f : inputs) {
    if (f.report_id == report_id) bits = std::max(bits, f.bit_offset + f.bit_size);
  }
  return (bits + 7) / 8;
}

uint32_t HidLayout::application() const {
  for (const HidCollection& c : collections) {
    // Kind 1 is an application collection; the first one at the top level names the device's
    // purpose.
    if (c.parent == -1 && c.kind == 1) return c.usage;
  }
  return 0;
}

HidParseResult parse_hid_descriptor(std::span<const uint8_t> descriptor) {
  return Parser().run(descriptor);
}

int64_t hid_field_value(const HidField& f, std::span<const uint8_t> report) {
  // A zero size must stop here, because the sign test below shifts by bit_size - 1.
  if (f.bit_size == 0 || f.bit_size > kHidMaxReportSize) return 0;
  // A field that runs past the end of the report reads as 0.
  if (uint64_t{f.bit_offset} + f.bit_size > uint64_t{report.size()} * 8) return 0;
  uint64_t v = 0;
  // Bits come lowest first and may cross bytes: offset 4 and size 12 in the bytes 50 12 give 0x125
  // = 293.
  for (uint32_t i = 0; i < f.bit_size; ++i) {
    const uint32_t bit = f.bit_offset + i;
    if ((report[bit / 8] >> (bit % 8)) & 1) v |= uint64_t{1} << i;
  }
  // Only a field with a negative minimum is signed: 8 bits of FF are then -1, otherwise 255. The
  // 64-bit value keeps the shift valid for a field of 32 bits.
  if (f.logical_min < 0 && (v >> (f.bit_size - 1)) & 1) {
    v |= ~uint64_t{0} << f.bit_size;  // negative: extend the sign
  }
  return static_cast<int64_t>(v);
}

}  // namespace phonesim
