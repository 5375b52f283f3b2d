// The simulated phone as the head unit sees it on the bus: descriptors in both modes, the
// accessory requests and the re-enumeration.
#include <gtest/gtest.h>

#include <algorithm>

#include "phonesim/phone.h"
#include "tests/phonesim/host_side.h"

namespace phonesim_test {
namespace {

using phonesim::Phone;
using phonesim::PhoneConfig;
using phonesim::PhoneState;

// Looks through the alternate settings of each interface and returns the first that matches class,
// subclass and alternate number, or null. The default of 0 means a setting with number 1 is found
// only when the caller asks for it. The pointer points into the descriptor passed in, so that
// descriptor must outlive it.
const usb::InterfaceDescriptor* find_interface(const usb::ConfigDescriptor& c, uint8_t cls,
                                               uint8_t subclass, int alt = 0) {
  for (const auto& itf : c.interfaces) {
    for (const auto& a : itf.altsettings) {
      if (a.bInterfaceClass == cls && a.bInterfaceSubClass == subclass &&
          a.bAlternateSetting == alt) {
        return &a;
      }
    }
  }
  return nullptr;
}

// Checks a bulk IN/OUT pair with the given addresses and max packet size.
void expect_bulk_pair(const usb::InterfaceDescriptor& itf, uint8_t in, uint8_t out,
                      uint16_t max_packet) {
  // The two fixed indexes below need exactly two endpoints. A failed assertion leaves only this
  // helper, and the calling test goes on.
  ASSERT_EQ(itf.endpoints.size(), 2u);
  for (const auto& ep : itf.endpoints) {
    // The low two bits of bmAttributes hold the transfer type; the mask drops the rest.
    EXPECT_EQ(ep.bmAttributes & 3, usb::kTransferTypeBulk);
    EXPECT_EQ(ep.wMaxPacketSize, max_packet);
  }
  std::vector<uint8_t> addresses = {itf.endpoints[0].bEndpointAddress,
                                    itf.endpoints[1].bEndpointAddress};
  // Sorting makes the check independent of the order in which the endpoints are listed. An IN
  // address has bit 7 set, so it sorts after the OUT address, hence {out, in}.
  std::sort(addresses.begin(), addresses.end());
  EXPECT_EQ(addresses, (std::vector<uint8_t>{out, in}));
}

// Puts a failed read into the returned text, so a mismatch in the caller's comparison shows the
// error code. On success the string is cut to the returned length and not to the buffer size.
std::string string_of(usb::DeviceHandle& h, uint8_t index) {
  unsigned char text[256] = {};
  const int n = h.get_string_descriptor_ascii(index, text, sizeof text);
  return n < 0 ? "<error " + std::to_string(n) + ">"
               : std::string(reinterpret_cast<char*>(text), n);
}

class PhoneUsbTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so no devices carry over between tests. The
  // cases looped over inside one test do share this bus.
  std::shared_ptr<usb::VirtualBus> bus_ = usb::VirtualBus::create();
};

TEST_F(PhoneUsbTest, NormalModeDescriptorsAndStrings) {
  for (bool adb : {true, false}) {
    SCOPED_TRACE(adb ? "with adb" : "without adb");
    PhoneConfig config;
    config.has_adb = adb;
    config.vid = 0x2C7A;
    config.pid = 0x0A07;
    config.serial = "SERIAL42";
    Phone phone(bus_, config);
    phone.plug();
    ASSERT_EQ(phone.state(), PhoneState::kNormal);

    auto device = find_device(*bus_, 0x2C7A, 0x0A07);
    ASSERT_TRUE(device);
    usb::DeviceDescriptor d;
    ASSERT_EQ(device->get_device_descriptor(d), usb::kSuccess);
    // These indexes are the ones the string reads further down use: 1 manufacturer, 2 product, 3
    // serial.
    EXPECT_EQ(d.iManufacturer, 1);
    EXPECT_EQ(d.iProduct, 2);
    EXPECT_EQ(d.iSerialNumber, 3);
    usb::ConfigDescriptor c;
    ASSERT_EQ(device->get_active_config_descriptor(c), usb::kSuccess);
    const auto* adb_itf = find_interface(c, 0xFF, 0x42);
    // Tests presence and absence alike: with adb off, finding the interface is the failure. The
    // null check after it is needed because this expectation does not stop the test.
    EXPECT_EQ(adb_itf != nullptr, adb);
    if (adb_itf != nullptr) {
      EXPECT_EQ(adb_itf->bInterfaceProtocol, 1);
      expect_bulk_pair(*adb_itf, phonesim::kAdbEndpointIn, phonesim::kAdbEndpointOut, 512);
    }
    // A lower bound, so the phone may have further interfaces of its own beside adb.
    EXPECT_GE(c.interfaces.size(), adb ? 2u : 1u);
    EXPECT_EQ(find_interface(c, 0xFF, 0xFF), nullptr);  // no accessory before the switch

    std::shared_ptr<usb::DeviceHandle> h;
    ASSERT_EQ(device->open(h), usb::kSuccess);
    EXPECT_EQ(string_of(*h, 1), "Simulated");
    EXPECT_EQ(string_of(*h, 2), "SimPhone");
    EXPECT_EQ(string_of(*h, 3), "SERIAL42");
    // The handle is still open here, so the device has to leave the bus's list even while the host
    // holds it. The next pass plugs in a phone with the same ids and needs the bus empty.
    phone.unplug();
    EXPECT_EQ(bus_->device_count(), 0u);
  }
}

TEST_F(PhoneUsbTest, ProtocolVersionAnswerPerVersion) {
  // Version 2 accepts both requests, version 1 answers 51 but stalls 58, and version 0 stalls
  // both.
  struct Case {
    int version;
    int get_protocol;  // result of request 51
    int audio;         // result of request 58
  } cases[] = {{2, 2, 0}, {1, 2, usb::kErrorPipe}, {0, usb::kErrorPipe, usb::kErrorPipe}};
  for (const Case& c : cases) {
    SCOPED_TRACE("aoa version " + std::to_string(c.version));
    PhoneConfig config;
    config.aoa_version = c.version;
    Phone phone(bus_, config);
    phone.plug();
    auto h = open_device(*bus_, config.vid, config.pid);
    ASSERT_TRUE(h);
    // Filled with a value no case expects, so an answer that was counted but never written would
    // show. Version 1 must turn it into {1, 0}, low byte first.
    uint8_t answer[2] = {0xEE, 0xEE};
    EXPECT_EQ(h->control_transfer(0xC0, 51, 0, 0, answer, 2, 1000), c.get_protocol);
    if (c.get_protocol == 2) {
      EXPECT_EQ(answer[0], c.version);
      EXPECT_EQ(answer[1], 0);
    }
    EXPECT_EQ(vendor_out(*h, 58, 1, 0), c.audio);
    EXPECT_EQ(phone.audio_requested(), c.audio == 0);

    const auto log = phone.control_requests();
    // Stalled requests are recorded too: version 0 refuses both and still logs two, the refused 51
    // with no data.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].setup.request, 51);
    EXPECT_EQ(log[0].setup.request_type, 0xC0);
    EXPECT_EQ(log[0].data.size(), c.get_protocol == 2 ? 2u : 0u);
    EXPECT_EQ(log[1].setup.request, 58);
    EXPECT_EQ(log[1].setup.value, 1);
  }
}

// The late-answer knob: the head unit's time-out decides, and a request it gave up on has
// no effect on the phone (here: "start accessory" does not switch it).
TEST_F(PhoneUsbTest, AnswersLateOrNever) {
  struct Case {
    const char* name;
    int delay_ms;
    unsigned timeout_ms;
    bool answered;
  } cases[] = {
      {"late, within the time-out", 100, 5000, true},
      {"after the time-out", 300, 50, false},
      {"never", -1, 50, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PhoneConfig config;
    config.reenumerate_delay_ms = 5;
    Phone phone(bus_, config);
    phone.set_control_delay_ms(c.delay_ms);
    phone.plug();
    auto h = open_device(*bus_, config.vid, config.pid);
    ASSERT_TRUE(h);
    uint8_t answer[2] = {};
    EXPECT_EQ(h->control_transfer(0xC0, 51, 0, 0, answer, 2, c.timeout_ms),
              c.answered ? 2 : usb::kErrorTimeout);
    EXPECT_EQ(h->control_transfer(0x40, 53, 0, 0, nullptr, 0, c.timeout_ms),
              c.answered ? 0 : usb::kErrorTimeout);
    // Unlike a stalled request, one that timed out leaves no entry in the phone's record.
    EXPECT_EQ(phone.control_requests().size(), c.answered ? 2u : 0u);
    if (c.answered) {
      EXPECT_TRUE(phone.wait_state(PhoneState::kAccessory, kWaitMs));
    } else {
      EXPECT_EQ(phone.state(), PhoneState::kNormal);
    }
  }
}

TEST_F(PhoneUsbTest, IdentificationStringsAreRecordedAndBadIndexStalls) {
  Phone phone(bus_);
  phone.plug();
  auto h = open_device(*bus_, phone.config().vid, phone.config().pid);
  ASSERT_TRUE(h);
  for (uint16_t i = 0; i < 6; ++i) {
    EXPECT_EQ(vendor_out(*h, 52, 0, i, kHeadUnitStrings[i]),
              static_cast<int>(kHeadUnitStrings[i].size()));
  }
  // Valid indexes are 0 to 5, so 6 is refused. It still gets a log entry, checked as log[6] below.
  EXPECT_EQ(vendor_out(*h, 52, 0, 6, "seventh"), usb::kErrorPipe);
  const std::string long_text(300, 'x');
  // The transfer reports all 300 bytes as taken and the log keeps them all; only the stored
  // identification string is shortened.
  EXPECT_EQ(vendor_out(*h, 52, 0, 4, long_text), 300);
  // HID requests go to the phone's HID devices: "ab" is taken as a descriptor but
  // describes nothing, so the device takes no events.
  EXPECT_EQ(vendor_out(*h, 54, 1, 2), 0);
  // Request 54 announced device 1 with a descriptor of two bytes, and these are the two. The order
  // matters: announce, describe, send an event, remove.
  EXPECT_EQ(vendor_out(*h, 56, 1, 0, "ab"), 2);
  EXPECT_EQ(vendor_out(*h, 57, 1, 0, "ab"), usb::kErrorPipe);
  EXPECT_EQ(vendor_out(*h, 55, 1, 0), 0);
  EXPECT_EQ(vendor_out(*h, 59, 0, 0), usb::kErrorPipe);  // not an accessory request

  // The second string sent to index 4 replaces the first, and the refused index 6 leaves nothing
  // behind.
  auto expected = kHeadUnitStrings;
  expected[4] = std::string(255, 'x');  // the phone keeps 255 characters
  EXPECT_EQ(phone.identification(), expected);

  const auto log = phone.control_requests();
  // Thirteen requests went out; 59 is the one that is not recorded.
  ASSERT_EQ(log.size(), 12u);  // six strings, index 6, the long string, 54, 56, 57, 55
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(log[i].setup.request, 52);
    EXPECT_EQ(log[i].setup.index, i);
    EXPECT_EQ(std::string(log[i].data.begin(), log[i].data.end()), kHeadUnitStrings[i]);
  }
  EXPECT_EQ(log[6].setup.index, 6);
  EXPECT_EQ(log[7].data.size(), 300u);
  // In the order sent, not in numeric order. The stalled event, 57, is among them.
  const uint8_t hid_requests[] = {54, 56, 57, 55};
  for (size_t i = 8; i < 12; ++i) EXPECT_EQ(log[i].setup.request, hid_requests[i - 8]);
  EXPECT_EQ(phone.state(), PhoneState::kNormal);
}

TEST_F(PhoneUsbTest, ReEnumeratesWithTheProductIdOfItsFunctions) {
  // The product id builds on 0x2D00: adb adds 1 and audio adds 4, so both together give 0x2D05.
  // That row also uses 64-byte packets, which shows that the configured size reaches the
  // descriptors.
  struct Case {
    bool adb;
    bool audio;
    uint16_t max_packet;
    uint16_t pid;
  } cases[] = {{true, false, 512, 0x2D01},
               {false, false, 512, 0x2D00},
               {true, true, 64, 0x2D05},
               {false, true, 512, 0x2D04}};
  for (const Case& c : cases) {
    SCOPED_TRACE("adb " + std::to_string(c.adb) + " audio " + std::to_string(c.audio));
    PhoneConfig config;
    config.has_adb = c.adb;
    config.bulk_max_packet = c.max_packet;
    config.reenumerate_delay_ms = 10;
    Phone phone(bus_, config);
    phone.plug();
    auto normal = open_device(*bus_, config.vid, config.pid);
    ASSERT_TRUE(normal);
    start_accessory(*normal, kHeadUnitStrings, c.audio);
    // The switch happens after the configured delay, so the lookups below must wait for it.
    ASSERT_TRUE(phone.wait_state(PhoneState::kAccessory, kWaitMs));

    // The normal-mode device has left: its handle fails, only the accessory is listed.
    uint8_t answer[2];
    EXPECT_EQ(normal->control_transfer(0xC0, 51, 0, 0, answer, 2, 1000), usb::kErrorNoDevice);
    EXPECT_EQ(bus_->device_count(), 1u);
    EXPECT_FALSE(find_device(*bus_, config.vid, config.pid));

    auto device = find_device(*bus_, kGoogle, c.pid);
    ASSERT_TRUE(device);
    usb::ConfigDescriptor cfg;
    ASSERT_EQ(device->get_active_config_descriptor(cfg), usb::kSuccess);
    const auto* accessory = find_interface(cfg, 0xFF, 0xFF);
    ASSERT_TRUE(accessory);
    expect_bulk_pair(*accessory, phonesim::kAccessoryEndpointIn, phonesim::kAccessoryEndpointOut,
                     c.max_packet);
    EXPECT_EQ(find_interface(cfg, 0xFF, 0x42) != nullptr, c.adb);

    // Alternate setting 0 is the idle form without endpoints; setting 1 carries the stream. Both
    // have the same class and subclass, so only the alternate number tells them apart.
    const auto* idle = find_interface(cfg, 0x01, 0x02, 0);
    const auto* streaming = find_interface(cfg, 0x01, 0x02, 1);
    EXPECT_EQ(streaming != nullptr, c.audio);
    if (c.audio) {
      ASSERT_TRUE(idle);
      EXPECT_TRUE(idle->endpoints.empty());
      ASSERT_EQ(streaming->endpoints.size(), 1u);
      // 0x0D is binary 1101: the low bits 01 mean isochronous, and the next two, 11, mean
      // synchronous.
      EXPECT_EQ(streaming->endpoints[0].bmAttributes, 0x0D);
      // Bit 7 set means IN, so the audio flows from the phone to the head unit.
      EXPECT_TRUE(streaming->endpoints[0].bEndpointAddress & 0x80);
    }

    std::shared_ptr<usb::DeviceHandle> h;
    ASSERT_EQ(device->open(h), usb::kSuccess);
    EXPECT_EQ(string_of(*h, 1), config.manufacturer);
    EXPECT_EQ(string_of(*h, 2), config.product);
    EXPECT_EQ(string_of(*h, 3), config.serial);

    // The phone's own record of the requests survives the re-enumeration.
    const auto log = phone.control_requests();
    // Calling back() on an empty log would be undefined, so this has to stop the test.
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().setup.request, 53);
    EXPECT_EQ(phone.identification(), kHeadUnitStrings);
    EXPECT_EQ(phone.audio_requested(), c.audio);
  }
}

TEST_F(PhoneUsbTest, OtherDevices) {
  struct Case {
    const char* name;
    // A plain function pointer carries no default arguments, so the audio rows wrap their call in
    // lambdas. Those capture nothing and therefore convert to this type.
    std::shared_ptr<usb::VirtualDevice> (*plug)(usb::VirtualBus&);
    uint16_t vid, pid;
    bool audio_only;
  } cases[] = {
      {"apple", phonesim::plug_apple_device, 0x05AC, 0x12A8, false},
      {"modem", phonesim::plug_ignored_modem, 0x1199, 0x68C0, false},
      {"audio", [](usb::VirtualBus& b) { return phonesim::plug_audio_only_accessory(b); }, kGoogle,
       0x2D02, true},
      {"audio+adb id",
       [](usb::VirtualBus& b) { return phonesim::plug_audio_only_accessory(b, 0x2D03); }, kGoogle,
       0x2D03, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto plugged = c.plug(*bus_);
    auto device = find_device(*bus_, c.vid, c.pid);
    ASSERT_TRUE(device);
    std::shared_ptr<usb::DeviceHandle> h;
    ASSERT_EQ(device->open(h), usb::kSuccess);
    uint8_t answer[2];
    // Each of these devices stalls the protocol query, even the two that already have accessory
    // product ids.
    EXPECT_EQ(h->control_transfer(0xC0, 51, 0, 0, answer, 2, 1000), usb::kErrorPipe);
    usb::ConfigDescriptor cfg;
    ASSERT_EQ(device->get_active_config_descriptor(cfg), usb::kSuccess);
    EXPECT_EQ(find_interface(cfg, 0x01, 0x02, 1) != nullptr, c.audio_only);
    if (c.audio_only) {
      EXPECT_EQ(find_interface(cfg, 0xFF, 0xFF), nullptr);
    }
    // Detached on each pass so that the next device is alone on the bus; the count after the loop
    // covers the last one.
    bus_->detach(plugged);
  }
  EXPECT_EQ(bus_->device_count(), 0u);
}

}  // namespace
}  // namespace phonesim_test
