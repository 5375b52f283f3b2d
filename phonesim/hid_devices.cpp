/*
 * Answers the accessory HID requests and turns accepted event reports into touches and key
 * changes. A device has to be registered and then given its whole descriptor before its events are
 * taken, because reading them needs the parsed layout. An accepted report goes through both the
 * contact reader and the key reader, which compare it with the state kept for the device. Key
 * records and the change counters outlive devices and sessions.
 */
#include "phonesim/hid_devices.h"

#include <algorithm>
#include <chrono>

#include "usb/usb_host.h"

namespace phonesim {

namespace {

constexpr uint8_t kRegister = 54;
constexpr uint8_t kUnregister = 55;
constexpr uint8_t kSetDescriptor = 56;
constexpr uint8_t kSendEvent = 57;
constexpr size_t kMaxKeyRecords = 4096;

// The fields of one contact: those of one collection that holds a contact identifier.
struct ContactFields {
  const HidField* tip = nullptr;
  const HidField* id = nullptr;
  const HidField* x = nullptr;
  const HidField* y = nullptr;
};

// The first field with a usage wins; a later duplicate in the same collection is ignored.
void take(const HidField*& slot, const HidField& f) {
  if (slot == nullptr) slot = &f;
}

// Groups the report's fields by the collection that directly holds them, so each finger collection
// of a touch screen gives one entry. The pointers refer into layout.inputs and are valid only
// while the layout stays unchanged.
std::map<int, ContactFields> contact_groups(const HidLayout& layout, uint8_t report_id) {
  std::map<int, ContactFields> groups;
  for (const HidField& f : layout.inputs) {
    if (f.report_id != report_id || f.constant) continue;
    ContactFields& g = groups[f.collection];
    if (f.usage == kHidUsageTipSwitch) take(g.tip, f);
    if (f.usage == kHidUsageContactId) take(g.id, f);
    if (f.usage == kHidUsageX) take(g.x, f);
    if (f.usage == kHidUsageY) take(g.y, f);
  }
  // Drops collections without a contact identifier, such as an outer one that holds only a contact
  // count or buttons.
  std::erase_if(groups, [](const auto& g) { return g.second.id == nullptr; });
  return groups;
}

// The phone key a consumer usage stands for, if any.
std::optional<PhoneKey::Key> phone_key(uint32_t usage) {
  switch (usage) {
    case kHidUsageHome:
      return PhoneKey::Key::kHome;
    case kHidUsageBack:
      return PhoneKey::Key::kBack;
    case kHidUsageMenu:
      return PhoneKey::Key::kMenu;
    default:
      return std::nullopt;
  }
}

// A field the descriptor does not declare reads as 0.
int value_of(const HidField* f, std::span<const uint8_t> report) {
  return f == nullptr ? 0 : static_cast<int>(hid_field_value(*f, report));
}

}  // namespace

int HidDevices::serve(uint64_t session, uint8_t request, uint16_t value, uint16_t index,
                      std::span<const uint8_t> data, TouchLog& touches, KeyLog& phone_keys) {
  // Must run before the lookup below, or the iterator would refer to a device of the previous
  // session.
  if (session != session_) {
    devices_.clear();
    session_ = session;
  }
  auto it = devices_.find(value);
  switch (request) {
    case kRegister: {
      if (index == 0 || index > kHidMaxDescriptor) return usb::kErrorPipe;
      // The limit applies to new ids only, so a known id can be registered again when the table is
      // full.
      if (it == devices_.end() && devices_.size() >= kHidMaxDevices) return usb::kErrorPipe;
      Device d;  // registering an id again replaces the device
      d.info.id = value;
      d.info.declared_length = index;
      devices_[value] = std::move(d);
      return 0;
    }
    case kUnregister:
      if (it == devices_.end()) return usb::kErrorPipe;
      devices_.erase(it);
      return 0;
    case kSetDescriptor: {
      if (it == devices_.end()) return usb::kErrorPipe;
      HidDeviceInfo& info = it->second.info;
      // Pieces come in order; one that does not start where the last ended, or that runs
      // past the registered length, is refused.
      if (index != info.descriptor.size() ||
          info.descriptor.size() + data.size() > info.declared_length) {
        return usb::kErrorPipe;
      }
      info.descriptor.insert(info.descriptor.end(), data.begin(), data.end());
      // Parsing waits for the last byte: with 100 bytes declared, a piece of 64 at offset 0 is
      // just stored and one of 36 at offset 64 starts the parser. That piece is accepted even if
      // parsing fails; the layout then stays empty and events are refused.
      if (info.descriptor.size() == info.declared_length) {
        HidParseResult parsed = parse_hid_descriptor(info.descriptor);
        info.layout = std::move(parsed.layout);
        info.error = std::move(parsed.error);
      }
      return static_cast<int>(data.size());
    }
    case kSendEvent: {
      if (it == devices_.end() || !it->second.info.layout) return usb::kErrorPipe;
      const HidLayout& layout = *it->second.info.layout;
      // When the layout uses report ids, the first byte is the id and not part of the fields: a
      // report of 5 field bytes needs 6 bytes here.
      const size_t id_len = layout.report_ids ? 1 : 0;
      if (data.size() <= id_len) return usb::kErrorPipe;
      const uint8_t report_id = layout.report_ids ? data[0] : 0;
      const size_t need = layout.input_bytes(report_id);
      // A need of 0 means the descriptor has no input fields for this id. Longer reports are
      // accepted and the extra bytes count as taken.
      if (need == 0 || data.size() - id_len < need) return usb::kErrorPipe;
      read_report(it->second, data, touches, phone_keys);
      ++it->second.info.reports;
      return static_cast<int>(data.size());
    }
    default:
      return usb::kErrorPipe;
  }
}

// Relies on serve having checked that the layout exists and that the report is long enough.
void HidDevices::read_report(Device& d, std::span<const uint8_t> report, TouchLog& touches,
                             KeyLog& phone_keys) {
  const HidLayout& layout = *d.info.layout;
  const uint8_t report_id = layout.report_ids ? report[0] : 0;
  // Field offsets count from the byte after the id. A nonzero id left in would also defeat the
  // all-zero test in read_contacts.
  const auto values = report.subspan(layout.report_ids ? 1 : 0);
  read_contacts(d, layout, report_id, values, touches);
  read_keys(d, layout, report_id, values, phone_keys);
}

void HidDevices::read_contacts(Device& d, const HidLayout& layout, uint8_t report_id,
                               std::span<const uint8_t> values, TouchLog& touches) {
  const auto groups = contact_groups(layout, report_id);
  // Must come before the all-zero test: a key report that releases its keys can be all zero too
  // and must not lift the contacts.
  if (groups.empty()) return;
  // A report with nothing in it lifts every contact.
  if (std::all_of(values.begin(), values.end(), [](uint8_t b) { return b == 0; })) {
    // The report has no positions, so each contact is lifted where it was last seen.
    for (const auto& [id, c] : d.down) add_touch(PhoneTouch::Kind::kUp, c, touches);
    d.down.clear();
    return;
  }
  // Contacts that a report does not mention stay down, so a device may spread its fingers over
  // several reports. For one contact, tip values 1, 1, 0 give down, move, up.
  for (const auto& [collection, g] : groups) {
    HidContact c{d.info.id, value_of(g.id, values), value_of(g.x, values), value_of(g.y, values)};
    // Without a tip switch in the descriptor, being listed counts as touching.
    const bool touching = g.tip == nullptr || value_of(g.tip, values) != 0;
    auto down = d.down.find(c.contact_id);
    if (touching) {
      add_touch(down == d.down.end() ? PhoneTouch::Kind::kDown : PhoneTouch::Kind::kMove, c,
                touches);
      d.down[c.contact_id] = c;
    } else if (down != d.down.end()) {
      add_touch(PhoneTouch::Kind::kUp, c, touches);
      d.down.erase(down);
    }
    // A lifted entry for a contact that is not down is an empty entry.
  }
}

void HidDevices::read_keys(Device& d, const HidLayout& layout, uint8_t report_id,
                           std::span<const uint8_t> values, KeyLog& phone_keys) {
  for (size_t i = 0; i < layout.inputs.size(); ++i) {
    const HidField& f = layout.inputs[i];
    if (f.report_id != report_id || f.constant || (f.usage >> 16) != kHidPageConsumer) continue;
    const int64_t v = hid_field_value(f, values);
    // Kept by field index, so two fields with the same usage are tracked apart. A field not seen
    // before starts at 0, so a first report with the key released records nothing.
    int64_t& last = d.key_values[i];
    if (v == last) continue;
    last = v;
    // Drops the oldest record at the limit; key_changes_ keeps counting, so waits on the total
    // still work.
    if (keys_.size() >= kMaxKeyRecords) keys_.pop_front();
    keys_.push_back({d.info.id, f.usage, v != 0});
    ++key_changes_;
    // The other consumer keys stay in keys_ only.
    if (const auto key = phone_key(f.usage)) {
      phone_keys.add({PhoneKey::Source::kHid, *key, v != 0, std::chrono::steady_clock::now()});
    }
  }
}

void HidDevices::add_touch(PhoneTouch::Kind kind, const HidContact& c, TouchLog& touches) {
  // The touch log gets the contact identifier less one: contact 1 is logged as 0.
  touches.add({PhoneTouch::Source::kHid, kind, c.contact_id - 1, c.x, c.y,
               std::chrono::steady_clock::now()});
  ++touch_changes_;
}

std::vector<HidDeviceInfo> HidDevices::devices() const {
  std::vector<HidDeviceInfo> out;
  for (const auto& [id, d] : devices_) out.push_back(d.info);
  return out;
}

std::vector<HidKeyEvent> HidDevices::keys() const { return {keys_.begin(), keys_.end()}; }

// Gives each contact at its last reported position, across all devices.
std::vector<HidContact> HidDevices::contacts_down() const {
  std::vector<HidContact> out;
  for (const auto& [id, d] : devices_) {
    for (const auto& [cid, c] : d.down) out.push_back(c);
  }
  return out;
}

}  // namespace phonesim
