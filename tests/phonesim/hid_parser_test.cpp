// The phone's HID report-descriptor parser on the head unit's two descriptors and on
// hostile ones, and the phone's HID devices turning requests 54..57 into contacts and keys.
#include <gtest/gtest.h>

#include <vector>

#include "phonesim/hid_devices.h"
#include "phonesim/hid_report_parser.h"
#include "tests/phonesim/hid_test_descriptors.h"
#include "usb/usb_host.h"

namespace phonesim_test {
namespace {

using phonesim::HidDevices;
using phonesim::HidField;
using phonesim::HidLayout;
using phonesim::PhoneTouch;
using phonesim::TouchLog;

// Gives the nth input field with this usage, counted from 0 in the order of l.inputs. The count
// drops only on a usage match because && stops early, so other fields in between don't matter.
// Null means there are too few matches. The pointer reaches into l, so the layout must outlive it.
const HidField* find_field(const HidLayout& l, uint32_t usage, int nth) {
  for (const HidField& f : l.inputs) {
    if (f.usage == usage && nth-- == 0) return &f;
  }
  return nullptr;
}

TEST(HidParser, TouchScreenDescriptorGivesTenContactsAtTheirBits) {
  const auto d = hidtest::touch_descriptor(1080, 1920);
  // Six opening bytes, ten blocks of 57 and the closing 0xC0: 6 + 570 + 1 = 577.
  ASSERT_EQ(d.size(), 577u);
  const auto parsed = phonesim::parse_hid_descriptor(d);
  ASSERT_TRUE(parsed.layout) << parsed.error;
  const HidLayout& l = *parsed.layout;
  EXPECT_FALSE(l.report_ids);
  EXPECT_EQ(l.application(), phonesim::kHidUsageTouchScreen);
  // One contact takes 1 + 1 + 6 padding + 8 + 16 + 16 = 48 bits, or 6 bytes, so ten take 60. Id 0
  // stands for a descriptor without report ids.
  EXPECT_EQ(l.input_bytes(0), 60u);
  // The application collection and one logical collection per contact.
  EXPECT_EQ(l.collections.size(), 11u);
  struct Want {
    uint32_t usage;
    uint32_t bit, size;
    int32_t max;
  };
  const Want wants[] = {
      {phonesim::kHidUsageTipSwitch, 0, 1, 1},   {phonesim::kHidUsageInRange, 1, 1, 1},
      {phonesim::kHidUsageContactId, 8, 8, 255}, {phonesim::kHidUsageX, 16, 16, 1080},
      {phonesim::kHidUsageY, 32, 16, 1920},
  };
  for (int k = 0; k < 10; ++k) {
    for (const Want& w : wants) {
      SCOPED_TRACE(testing::Message() << "contact " << k << " usage " << std::hex << w.usage);
      const HidField* f = find_field(l, w.usage, k);
      ASSERT_NE(f, nullptr);
      // Contacts lie back to back, so X of contact 3 starts at bit 48 * 3 + 16 = 160.
      EXPECT_EQ(f->bit_offset, 48u * k + w.bit);
      EXPECT_EQ(f->bit_size, w.size);
      EXPECT_EQ(f->logical_min, 0);
      // The contact id maximum is the single byte 0xFF, which sign extension would turn into -1.
      // With a minimum of 0 it has to come out as 255.
      EXPECT_EQ(f->logical_max, w.max);
      EXPECT_EQ(l.collections[static_cast<size_t>(f->collection)].kind, 2);  // logical
    }
  }
}

TEST(HidParser, KeyDescriptorGivesThreeConsumerBits) {
  const auto parsed = phonesim::parse_hid_descriptor(hidtest::kKeysDescriptor);
  ASSERT_TRUE(parsed.layout) << parsed.error;
  const HidLayout& l = *parsed.layout;
  EXPECT_EQ(l.application(), phonesim::kHidUsageConsumerControl);
  EXPECT_EQ(l.input_bytes(0), 1u);
  // One main item with report count 3 yields three separate fields, while the five padding bits
  // stay together as a fourth. That fills the byte: 3 + 5 = 8 bits.
  ASSERT_EQ(l.inputs.size(), 4u);
  const uint32_t usages[] = {phonesim::kHidUsageHome, phonesim::kHidUsageBack,
                             phonesim::kHidUsageMenu};
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(l.inputs[i].usage, usages[i]);
    EXPECT_EQ(l.inputs[i].bit_offset, i);
    EXPECT_EQ(l.inputs[i].bit_size, 1u);
  }
  EXPECT_TRUE(l.inputs[3].constant);
  EXPECT_EQ(l.inputs[3].bit_size, 5u);
}

TEST(HidParser, ReportIdsUsageRangesAndSignedValues) {
  const std::vector<uint8_t> d = {
      0x05, 0x01, 0x09, 0x02, 0xA1, 0x01,  // Generic Desktop, Mouse, Application
      0x85, 0x07,                          // Report ID 7
      0x19, 0x30, 0x29, 0x31,              // Usage Minimum X, Usage Maximum Y
      0x15, 0x81, 0x25, 0x7F,              // Logical -127 .. 127
      0x75, 0x08, 0x95, 0x02, 0x81, 0x06,  // two 8-bit relative values
      0xA4, 0x75, 0x04, 0xB4,              // push, size 4, pop: size back to 8
      0x95, 0x01, 0x81, 0x03,              // one 8-bit constant
      0xFE, 0x01, 0x10, 0xAA,              // a long item, skipped
      0xC0};
  const auto parsed = phonesim::parse_hid_descriptor(d);
  ASSERT_TRUE(parsed.layout) << parsed.error;
  const HidLayout& l = *parsed.layout;
  EXPECT_TRUE(l.report_ids);
  // Two values and one constant of 8 bits each make 3 bytes; the report id byte is not counted.
  EXPECT_EQ(l.input_bytes(7), 3u);
  ASSERT_EQ(l.inputs.size(), 3u);
  // The usage range 0x30..0x31 is dealt out over the two values of a single main item, lowest
  // usage first.
  EXPECT_EQ(l.inputs[0].usage, phonesim::kHidUsageX);
  EXPECT_EQ(l.inputs[1].usage, phonesim::kHidUsageY);
  // Only this check sees whether the pop restored the size: with 4 bits left over from the push,
  // the total of 20 bits would still need 3 bytes.
  EXPECT_EQ(l.inputs[2].bit_size, 8u);
  const std::vector<uint8_t> report = {0xFE, 0x05, 0x00};
  // The negative logical minimum makes the field signed, so 0xFE reads as -2. The report passed in
  // starts after its id byte, in line with the bit offsets.
  EXPECT_EQ(phonesim::hid_field_value(l.inputs[0], report), -2);
  EXPECT_EQ(phonesim::hid_field_value(l.inputs[1], report), 5);
}

TEST(HidParser, HostileDescriptorsAreRefused) {
  // All 17 collections are closed again, which leaves the depth as the only reason to refuse them.
  std::vector<uint8_t> deep;
  for (int i = 0; i < 17; ++i) deep.insert(deep.end(), {0xA1, 0x02});
  for (int i = 0; i < 17; ++i) deep.push_back(0xC0);
  std::vector<uint8_t> pushes(9, 0xA4);
  std::vector<uint8_t> huge(4097, 0xC0);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  // Sizes are in bits: 32 * 200 = 6400 bits is 800 bytes, over the limit of 512. In the wrapping
  // case 0x7FFFFFFF * 32 does not fit in 32 bits. In the adding case each item alone is 400 bytes
  // and would pass; only the running total of 800 is too much.
  const Case cases[] = {
      {"empty", {}},
      {"item cut short", {0x05, 0x0D, 0x26, 0xFF}},
      {"four-byte item cut short", {0x27, 0x01, 0x02}},
      {"long item cut short", {0xFE, 0x10, 0x00, 0x01}},
      {"end collection without collection", {0xC0}},
      {"collection not closed", {0xA1, 0x01, 0x09, 0x01}},
      {"collections too deep", deep},
      {"report size over 32 bits", {0x75, 0x21, 0x95, 0x01, 0x81, 0x02}},
      {"report count too large", {0x75, 0x01, 0x96, 0xFF, 0x7F, 0x81, 0x02}},
      {"report over 512 bytes", {0x75, 0x20, 0x95, 0xC8, 0x81, 0x02}},
      {"report count times size wraps", {0x75, 0x20, 0x97, 0xFF, 0xFF, 0xFF, 0x7F, 0x81, 0x02}},
      {"fields add up past 512 bytes", {0x75, 0x20, 0x95, 0x64, 0x81, 0x02, 0x81, 0x02}},
      {"pop without push", {0xB4}},
      {"push too deep", pushes},
      {"report id 0", {0x85, 0x00}},
      {"usage range too large", {0x19, 0x00, 0x2A, 0xFF, 0xFF}},
      {"usage maximum below minimum", {0x19, 0x05, 0x29, 0x01}},
      {"unknown main item", {0xD1, 0x00}},
      {"descriptor over 4096 bytes", huge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = phonesim::parse_hid_descriptor(c.bytes);
    EXPECT_FALSE(parsed.layout);
    EXPECT_FALSE(parsed.error.empty());
  }
}

// The phone's side of requests 54..57 for one connection.
class HidDevicesTest : public ::testing::Test {
 protected:
  // The value is the device id in these requests. The index is the descriptor length for 54 and
  // the byte offset for 56. Success returns the number of data bytes taken, 0 when there are none;
  // a refusal returns usb::kErrorPipe.
  int req(uint8_t request, uint16_t value, uint16_t index, std::vector<uint8_t> data = {}) {
    return hid_.serve(session_, request, value, index, data, touches_, phone_keys_);
  }
  // Announces the descriptor length first, then delivers the whole descriptor at offset 0. Events
  // for the id are accepted only after both steps.
  void declare(uint16_t id, const std::vector<uint8_t>& descriptor) {
    ASSERT_EQ(req(54, id, static_cast<uint16_t>(descriptor.size())), 0);
    ASSERT_EQ(req(56, id, 0, descriptor), static_cast<int>(descriptor.size()));
  }

  // Number of the connection, handed over with each request; a request with a new number drops the
  // devices of the old one.
  uint64_t session_ = 1;
  HidDevices hid_;
  TouchLog touches_;
  phonesim::KeyLog phone_keys_;
};

TEST_F(HidDevicesTest, FingerPressAndReleaseBecomeContacts) {
  declare(0, hidtest::touch_descriptor(1080, 1920));
  // State 3 sets both the tip switch and the in-range bit.
  ASSERT_EQ(req(57, 0, 0, hidtest::touch_report(0, 3, 1, 540, 960)), 60);
  ASSERT_EQ(hid_.contacts_down().size(), 1u);
  EXPECT_EQ(hid_.contacts_down()[0].x, 540);
  ASSERT_EQ(req(57, 0, 0, hidtest::touch_report(0, 3, 1, 541, 961)), 60);
  ASSERT_EQ(req(57, 0, 0, hidtest::touch_report(0, 0, 1, 541, 961)), 60);
  // The contact is already up, so this report must add nothing: the log stays at down, move, up.
  ASSERT_EQ(req(57, 0, 0, std::vector<uint8_t>(60, 0)), 60);
  const auto all = touches_.all();
  ASSERT_EQ(all.size(), 3u);
  const PhoneTouch::Kind kinds[] = {PhoneTouch::Kind::kDown, PhoneTouch::Kind::kMove,
                                    PhoneTouch::Kind::kUp};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(all[i].kind, kinds[i]);
    EXPECT_EQ(all[i].source, PhoneTouch::Source::kHid);
    // The finger is 0 although the reports carry contact id 1.
    EXPECT_EQ(all[i].finger, 0);
  }
  EXPECT_EQ(all[0].x, 540);
  EXPECT_EQ(all[0].y, 960);
  EXPECT_EQ(all[2].x, 541);
  EXPECT_TRUE(hid_.contacts_down().empty());
}

TEST_F(HidDevicesTest, AllZeroReportLiftsEveryContact) {
  declare(0, hidtest::touch_descriptor(1080, 1920));
  auto report = hidtest::touch_report(0, 3, 1, 10, 20);
  const auto second = hidtest::touch_report(9, 3, 10, 30, 40);
  // Entry 9 starts at byte 6 * 9 = 54, so this merges both contacts into one report.
  std::copy(second.begin() + 54, second.end(), report.begin() + 54);
  ASSERT_EQ(req(57, 0, 0, report), 60);
  EXPECT_EQ(hid_.contacts_down().size(), 2u);
  // The contact ids are zero here too, so both contacts must be lifted without their ids being
  // repeated.
  ASSERT_EQ(req(57, 0, 0, std::vector<uint8_t>(60, 0)), 60);
  EXPECT_TRUE(hid_.contacts_down().empty());
  // Two downs and two ups.
  EXPECT_EQ(hid_.touch_changes(), 4u);
}

TEST_F(HidDevicesTest, KeyReportsBecomeKeyChanges) {
  declare(1, hidtest::kKeysDescriptor);
  // Bits 0, 1 and 2 are the three keys in descriptor order, and each press is followed by an
  // all-zero release.
  for (uint8_t b : {0x01, 0x00, 0x02, 0x00, 0x04, 0x00}) ASSERT_EQ(req(57, 1, 0, {b}), 1);
  const auto keys = hid_.keys();
  ASSERT_EQ(keys.size(), 6u);
  const uint32_t usages[] = {phonesim::kHidUsageHome, phonesim::kHidUsageBack,
                             phonesim::kHidUsageMenu};
  for (size_t i = 0; i < 6; ++i) {
    // Each key fills two entries, press then release: entry 3 is usages[1], released.
    EXPECT_EQ(keys[i].usage, usages[i / 2]);
    EXPECT_EQ(keys[i].pressed, i % 2 == 0);
  }
  // The phone's key log, shared with the event-message path, has them too.
  using Key = phonesim::PhoneKey::Key;
  const Key phone_keys[] = {Key::kHome, Key::kBack, Key::kMenu};
  const auto logged = phone_keys_.all();
  ASSERT_EQ(logged.size(), 6u);
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(logged[i].source, phonesim::PhoneKey::Source::kHid);
    EXPECT_EQ(logged[i].key, phone_keys[i / 2]);
    EXPECT_EQ(logged[i].pressed, i % 2 == 0);
  }
}

TEST_F(HidDevicesTest, DescriptorArrivesInPiecesByOffset) {
  const auto d = hidtest::touch_descriptor(800, 480);
  ASSERT_EQ(req(54, 0, static_cast<uint16_t>(d.size())), 0);
  const std::vector<uint8_t> first(d.begin(), d.begin() + 64);
  const std::vector<uint8_t> rest(d.begin() + 64, d.end());
  ASSERT_EQ(req(57, 0, 0, std::vector<uint8_t>(60, 0)), usb::kErrorPipe);  // not whole yet
  // A refused piece must not move the expected offset, as the next request still succeeds at 0.
  EXPECT_EQ(req(56, 0, 1, first), usb::kErrorPipe);                        // wrong offset
  ASSERT_EQ(req(56, 0, 0, first), 64);
  EXPECT_EQ(req(56, 0, 0, rest), usb::kErrorPipe);  // must continue at 64
  ASSERT_EQ(req(56, 0, 64, rest), static_cast<int>(rest.size()));
  EXPECT_EQ(req(56, 0, static_cast<uint16_t>(d.size()), {0}), usb::kErrorPipe);  // past length
  const auto devices = hid_.devices();
  ASSERT_EQ(devices.size(), 1u);
  ASSERT_TRUE(devices[0].layout) << devices[0].error;
  EXPECT_EQ(find_field(*devices[0].layout, phonesim::kHidUsageX, 0)->logical_max, 800);
}

TEST_F(HidDevicesTest, RefusedRequests) {
  declare(0, hidtest::touch_descriptor(1080, 1920));
  EXPECT_EQ(req(57, 0, 0, std::vector<uint8_t>(59, 0)), usb::kErrorPipe);  // short report
  EXPECT_EQ(req(57, 5, 0, {1}), usb::kErrorPipe);                          // unknown id
  EXPECT_EQ(req(55, 5, 0), usb::kErrorPipe);
  EXPECT_EQ(req(54, 2, 0), usb::kErrorPipe);     // no length
  EXPECT_EQ(req(54, 2, 5000), usb::kErrorPipe);  // too long
  // A descriptor the parser refuses leaves a device that takes no events.
  ASSERT_EQ(req(54, 3, 1), 0);
  // The transfer itself succeeds; the parser's refusal shows up only in the device's error text
  // and in its later events.
  ASSERT_EQ(req(56, 3, 0, {0xC0}), 1);
  ASSERT_EQ(hid_.devices().size(), 2u);
  // Id 3 comes after id 0. The refused declarations of id 2 left no entry, hence two devices.
  EXPECT_FALSE(hid_.devices()[1].error.empty());
  EXPECT_EQ(req(57, 3, 0, {0}), usb::kErrorPipe);
  ASSERT_EQ(req(55, 0, 0), 0);
  EXPECT_EQ(req(57, 0, 0, std::vector<uint8_t>(60, 0)), usb::kErrorPipe);
  // A new connection forgets every device.
  ++session_;
  // This request must come before the check below, because hid_ learns of the new connection only
  // through serve(). Device 3 took no events before either, so the empty list is what proves it
  // was forgotten.
  EXPECT_EQ(req(57, 3, 0, {0}), usb::kErrorPipe);
  EXPECT_TRUE(hid_.devices().empty());
}

}  // namespace
}  // namespace phonesim_test
