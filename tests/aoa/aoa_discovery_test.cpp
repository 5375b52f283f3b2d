// Enumeration of phones and the AOA control requests as the device sees them on the wire.
#include <cstring>
#include <string>
#include <vector>

#include "tests/aoa/aoa_test_support.h"

namespace aoatest {
namespace {

// Checks which devices the phone listing asks, counts and copies, and which control requests reach
// the phone when it is identified, switched to accessory mode or configured. Phones are plugged
// into a virtual bus, the layer's calls are made, and each device's control log is then compared
// field by field with what is expected. Tests of single requests open the phone first and clear
// its log, so that only the requests under test remain in it. This helper counts the protocol
// queries in one such log.
int get_protocol_requests(const usb::VirtualDevice& device) {
  int n = 0;
  for (const auto& r : device.control_log()) {
    if (r.setup.request == AOA_REQ_GET_PROTOCOL) ++n;
  }
  return n;
}

// One set of plugged devices and the listing expected from it. protocol_asks follows the order of
// devices and needs one entry for each, zeros included.
struct EnumCase {
  const char* name;
  std::vector<PhoneSpec> devices;
  int expected_result;
  uint16_t first_vid;  // 0: no record expected
  uint16_t first_version;
  std::vector<int> protocol_asks;  // get-protocol requests each device saw
};

void PrintTo(const EnumCase& c, std::ostream* os) { *os << c.name; }

// GoogleTest builds the test name from this, so case names must be unique and free of spaces and
// punctuation.
std::string case_name(const testing::TestParamInfo<EnumCase>& info) { return info.param.name; }

class AoaEnumeration : public AoaBus, public testing::WithParamInterface<EnumCase> {};

const PhoneSpec kPhoneV1{0x2717, 0xFF48, 1};
const PhoneSpec kPhoneV2{0x04E8, 0x6860, 2};

// An empty bus gives 0, but a bus holding only ignored devices gives KSLINK_ERROR_USB. A device
// that answers protocol 0 or stalls was asked and is merely not counted. One already in accessory
// mode is counted without being asked, so its version stays 0. With four candidates the listing
// stops at three, and the fourth sees no request at all.
INSTANTIATE_TEST_SUITE_P(
    Cases, AoaEnumeration,
    testing::Values(EnumCase{"NoDevice", {}, 0, 0, 0, {}},
                    EnumCase{"AppleOnly", {{0x05AC, 0x12A8}}, KSLINK_ERROR_USB, 0, 0, {0}},
                    EnumCase{"ModemOnly", {{0x1199, 0x68C0}}, KSLINK_ERROR_USB, 0, 0, {0}},
                    EnumCase{"ProtocolOne", {kPhoneV1}, 1, 0x2717, 1, {1}},
                    EnumCase{"ProtocolTwo", {kPhoneV2}, 1, 0x04E8, 2, {1}},
                    EnumCase{"ProtocolZero", {{0x1111, 0x2222, 0}}, 0, 0, 0, {1}},
                    EnumCase{"ProtocolStalled", {{0x1111, 0x2222, kStall}}, 0, 0, 0, {1}},
                    EnumCase{"AlreadyAccessory", {{0x18D1, 0x2D01}}, 1, 0x18D1, 0, {0}},
                    EnumCase{
                        "IgnoredThenPhone", {{0x05AC, 0x12A8}, kPhoneV2}, 1, 0x04E8, 2, {0, 1}},
                    EnumCase{"FourCandidates",
                             {kPhoneV1, kPhoneV2, {0x0BB4, 0x0C02, 1}, {0x22B8, 0x2E76, 2}},
                             3,
                             0x2717,
                             1,
                             {1, 1, 1, 0}}),
    case_name);

TEST_P(AoaEnumeration, CountsTakesAndCopiesTheFirstRecord) {
  const EnumCase& c = GetParam();
  std::vector<std::shared_ptr<usb::VirtualDevice>> devices;
  // The devices are kept so that their control logs can be read after the listing.
  for (const auto& spec : c.devices) devices.push_back(plug(spec));

  AoaPhone first;
  first.vid = 0xDEAD;  // must be overwritten: one record's worth is cleared
  EXPECT_EQ(if_usb_get_aoa_phone_list(&first), c.expected_result);
  EXPECT_EQ(first.vid, c.first_vid);
  EXPECT_EQ(first.aoa_version, c.first_version);
  // The record carries the version in two fields, and both must agree.
  EXPECT_EQ(first.aoa_protocol, c.first_version);
  if (c.first_vid != 0) {
    EXPECT_STREQ(first.manufacturer, "Maker");
    EXPECT_STREQ(first.product, "Phone");
    EXPECT_STREQ(first.serial, "SER123");
    // The first record comes back with a phone handle but no accessory handle, unlike the listing
    // by bus number, which hands out neither.
    EXPECT_NE(first.handle, nullptr);
    EXPECT_EQ(first.accessory_handle, nullptr);
  } else {
    EXPECT_EQ(first.handle, nullptr);
  }
  ASSERT_EQ(devices.size(), c.protocol_asks.size());
  for (size_t i = 0; i < devices.size(); ++i) {
    // Looking at the wire shows that ignored devices were left alone, which the returned count
    // cannot tell.
    EXPECT_EQ(get_protocol_requests(*devices[i]), c.protocol_asks[i]) << "device " << i;
  }
}

// The buffer is optional: null skips the copy, not the search.
TEST_F(AoaBus, EnumerationWithoutBufferStillCounts) {
  plug(kPhoneV1);
  plug(kPhoneV2);
  EXPECT_EQ(if_usb_get_aoa_phone_list(nullptr), 2);
}

TEST_F(AoaBus, ByBusNumberCopiesAllRecordsAndKeepsNoHandle) {
  plug(kPhoneV1);
  plug(kPhoneV2);
  AoaPhone all[AOA_PHONE_MAX];
  EXPECT_EQ(if_usb_get_aoa_phone_list_by_busNumber(all, 2), 0);  // another bus: nothing
  // The virtual bus reports its devices under bus number 1, so asking for 2 above finds none. The
  // record past the two found must read as empty.
  EXPECT_EQ(if_usb_get_aoa_phone_list_by_busNumber(all, 1), 2);
  EXPECT_EQ(all[0].vid, 0x2717);
  EXPECT_EQ(all[1].vid, 0x04E8);
  EXPECT_EQ(all[2].vid, 0);
  EXPECT_EQ(all[0].handle, nullptr);
  EXPECT_EQ(all[1].handle, nullptr);
}

// A missing context is an error, unlike an empty bus, which gives 0. The layer is initialised
// again at the end so that the fixture's cleanup finds it as the setup left it.
TEST_F(AoaBus, EnumerationFailsWithoutContext) {
  if_usb_exit();
  EXPECT_EQ(if_usb_get_aoa_phone_list(nullptr), KSLINK_ERROR_USB);
  ASSERT_EQ(if_usb_init(), 0);
}

// The mode-switch requests of one phone entry, as the phone received them.
class AoaSwitchRequests : public AoaBus {
 protected:
  // The base setup comes first because it provides the bus. The phone must be plugged in before
  // entry 0 is opened, and the log is cleared last so that nothing sent while opening is counted.
  void SetUp() override {
    AoaBus::SetUp();
    phone_ = plug(kPhoneV2);
    ASSERT_EQ(if_usb_set_phone(kPhoneV2.vid, kPhoneV2.pid), 0);
    ASSERT_EQ(if_usb_open_phone(0), 0);
    phone_->clear_control_log();
  }
  std::shared_ptr<usb::VirtualDevice> phone_;
};

std::vector<uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

TEST_F(AoaSwitchRequests, SendsStringsStartAndAudioExactly) {
  const std::vector<std::string> texts = {
      "Brevant, Inc.", "KSLINK", "KSLINK SDK", "1.0", "http://example.com", "201407101125213"};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(if_aoa_set_identify(0, i, texts[static_cast<size_t>(i)].c_str()), 0);
  }
  // Only the string indexes 0 to 5 exist. A refused index must send nothing, or the log below
  // would hold more than its eight entries.
  EXPECT_EQ(if_aoa_set_identify(0, 6, "x"), AOA_ERROR_GENERAL);
  EXPECT_EQ(if_aoa_set_identify(0, -1, "x"), AOA_ERROR_GENERAL);
  EXPECT_EQ(if_aoa_set_audio_mode(0), 0);
  EXPECT_EQ(if_aoa_start_accessoryMode(0), 0);

  const auto log = phone_->control_log();
  // Six strings, the audio mode and the start, in the order of the calls. The start has to come
  // last, because it asks the phone to switch over with what it has been told so far.
  ASSERT_EQ(log.size(), 8u);
  for (uint16_t i = 0; i < 6; ++i) {
    const auto& s = log[i].setup;
    EXPECT_EQ(s.request_type, 0x40);
    EXPECT_EQ(s.request, 52);
    EXPECT_EQ(s.value, 0);
    EXPECT_EQ(s.index, i);
    EXPECT_EQ(s.length, texts[i].size());
    EXPECT_EQ(log[i].data, bytes_of(texts[i]));  // no terminating zero
  }
  const auto& audio = log[6].setup;
  EXPECT_EQ(
      std::vector<int>({audio.request_type, audio.request, audio.value, audio.index, audio.length}),
      std::vector<int>({0x40, 58, 1, 0, 0}));
  const auto& start = log[7].setup;
  EXPECT_EQ(
      std::vector<int>({start.request_type, start.request, start.value, start.index, start.length}),
      std::vector<int>({0x40, 53, 0, 0, 0}));
}

// Both the announced length and the data are cut, so the two still agree: 400 characters in, 255
// on the wire.
TEST_F(AoaSwitchRequests, LongIdentificationIsCutTo255Characters) {
  const std::string text(400, 'u');
  EXPECT_EQ(if_aoa_set_identify(0, 4, text.c_str()), 0);
  const auto log = phone_->control_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].setup.length, 255);
  EXPECT_EQ(log[0].data, bytes_of(text.substr(0, 255)));
}

TEST_F(AoaSwitchRequests, GetProtocolRequestOnTheWire) {
  uint16_t version = 0;
  // No accessory is open here, so this query fails before anything is sent, and the log below
  // holds only the second one. On success the version comes back both as the result and through
  // the pointer.
  EXPECT_EQ(aoa_get_version(if_usb_accessory_handle().get(), &version), AOA_ERROR_GENERAL);
  EXPECT_EQ(aoa_get_version(aoa::layer().phone_handle(0).get(), &version), 2);
  EXPECT_EQ(version, 2);
  const auto log = phone_->control_log();
  ASSERT_EQ(log.size(), 1u);
  // The top bit of the request type gives the direction: 0xC0 reads from the device, where the
  // 0x40 of the other requests writes to it. The length of 2 is the size of the 16-bit version.
  const auto& s = log[0].setup;
  EXPECT_EQ(std::vector<int>({s.request_type, s.request, s.value, s.index, s.length}),
            std::vector<int>({0xC0, 51, 0, 0, 2}));
}

// Closing the entry drops its handle, so later requests fail locally and the phone's log stays
// empty. Opening entry 3 or -1 is refused with the USB error instead.
TEST_F(AoaSwitchRequests, ReleasedEntryHasNoHandleAndSendsNothing) {
  EXPECT_EQ(if_usb_close_phone(0), 0);
  EXPECT_EQ(if_aoa_start_accessoryMode(0), AOA_ERROR_GENERAL);
  EXPECT_EQ(if_aoa_set_identify(0, 0, "x"), AOA_ERROR_GENERAL);
  EXPECT_TRUE(phone_->control_log().empty());
  EXPECT_EQ(if_usb_open_phone(3), KSLINK_ERROR_USB);
  EXPECT_EQ(if_usb_open_phone(-1), KSLINK_ERROR_USB);
}

// Setting the ids only records them and succeeds without a matching phone; the search happens on
// opening, and a failed one leaves the entry without a handle.
TEST_F(AoaBus, OpenPhoneFailsWhenThePhoneIsAbsent) {
  ASSERT_EQ(if_usb_set_phone(0x1234, 0x9999), 0);
  EXPECT_EQ(if_usb_open_phone(0), KSLINK_ERROR_USB);
  EXPECT_EQ(aoa::layer().phone_handle(0), nullptr);
}

struct ConfigCase {
  int initial;
  size_t expected_requests;
};

class AoaSetConfig : public AoaBus, public testing::WithParamInterface<ConfigCase> {};

// A device already in configuration 1 must see no request, and one in configuration 0 exactly one.
INSTANTIATE_TEST_SUITE_P(Cases, AoaSetConfig, testing::Values(ConfigCase{1, 0}, ConfigCase{0, 1}));

TEST_P(AoaSetConfig, SetsConfigurationOneOnlyWhenNeeded) {
  PhoneSpec spec = kPhoneV1;
  spec.initial_configuration = GetParam().initial;
  auto phone = plug(spec);
  AoaHandle handle;
  ASSERT_EQ(aoa::open_device_with_vid_pid(bus_.get(), spec.vid, spec.pid, handle), 0);
  // Opening may leave requests in the log, and they would upset the exact count below.
  phone->clear_control_log();
  EXPECT_EQ(aoa_set_config(handle.get()), 0);
  const auto log = phone->control_log();
  ASSERT_EQ(log.size(), GetParam().expected_requests);
  if (!log.empty()) {
    // Type 0x00 with request 9 is the standard USB request to set the configuration, here to value
    // 1.
    const auto& s = log[0].setup;
    EXPECT_EQ(std::vector<int>({s.request_type, s.request, s.value, s.index}),
              std::vector<int>({0x00, 9, 1, 0}));
  }
  EXPECT_EQ(phone->active_configuration(), 1);
  // This handle was opened directly on the bus and belongs to no entry of the layer, so the test
  // closes it itself.
  handle->close();
}

}  // namespace
}  // namespace aoatest
