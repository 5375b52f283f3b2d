// The phone control's request lines: what is accepted, what each refusal says, and the
// addresses reaching the simulated phone.
#include "host/phone_request.h"

#include <gtest/gtest.h>

#include "host/simulated_phones.h"

namespace host {
namespace {

// Covers the phone control in two layers. The first two tests call parse_phone_request alone, with
// tables of accepted and refused lines; the others send whole lines to SimulatedPhones and compare
// the one-line answers. Those later tests depend on the order of their requests, because serial
// numbers count up and unplug acts on the phones plugged so far.
TEST(PhoneRequestTest, GoodRequests) {
  using Verb = PhoneRequest::Verb;
  // Rows show the parser's defaults as well: a bare "plug" means a normal phone, and a missing
  // address stays empty for the caller to fill in. Two spaces between words count as one
  // separator, and the long bt= value has 49 characters, the most that is accepted.
  struct Case {
    const char* line;
    Verb verb;
    PhoneKind kind;
    const char* bt;
    const char* car;
    // Defaults to false, so that only rows concerned with app= need to give it.
    bool app_missing = false;
  } cases[] = {
      {"status", Verb::kStatus, PhoneKind::kNormal, "", ""},
      {"unplug", Verb::kUnplug, PhoneKind::kNormal, "", ""},
      {"plug", Verb::kPlug, PhoneKind::kNormal, "", ""},
      {"plug apple", Verb::kPlug, PhoneKind::kApple, "", ""},
      {"plug accessory", Verb::kPlug, PhoneKind::kAccessory, "", ""},
      {"plug normal", Verb::kPlug, PhoneKind::kNormal, "", ""},
      {"plug normal bt=AA:BB:CC:DD:EE:01", Verb::kPlug, PhoneKind::kNormal, "AA:BB:CC:DD:EE:01",
       ""},
      {"plug normal car=aa:bb:cc:dd:ee:02  bt=X", Verb::kPlug, PhoneKind::kNormal, "X",
       "aa:bb:cc:dd:ee:02"},
      {"plug normal bt=0123456789012345678901234567890123456789012345678", Verb::kPlug,
       PhoneKind::kNormal, "0123456789012345678901234567890123456789012345678", ""},
      {"plug normal app=none bt=X", Verb::kPlug, PhoneKind::kNormal, "X", "", true},
      {"plug normal app=installed", Verb::kPlug, PhoneKind::kNormal, "", "", false},
      {"plug again", Verb::kPlugAgain, PhoneKind::kNormal, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    PhoneRequest r;
    std::string error;
    ASSERT_TRUE(parse_phone_request(c.line, &r, &error)) << error;
    EXPECT_EQ(r.verb, c.verb);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.bluetooth_address, c.bt);
    EXPECT_EQ(r.car_address, c.car);
    EXPECT_EQ(r.app_missing, c.app_missing);
  }
}

// The expected texts are compared whole, so a changed wording has to be changed here too. A word
// without "=" is reported as an unknown key in full, as with "AA:BB". A tab does not separate
// words: it stays in the address, makes it invalid, and is echoed as "?" so that the answer
// remains one printable line. The last row has 50 characters, one over the limit.
TEST(PhoneRequestTest, BadRequestsGetOneClearLine) {
  struct Case {
    const char* line;
    const char* error;
  } cases[] = {
      {"fly",
       "error unknown request \"fly\" (plug [normal [bt=ADDRESS] [car=ADDRESS] [app=none]|"
       "accessory|apple], plug again, unplug, status)"},
      {"",
       "error unknown request \"\" (plug [normal [bt=ADDRESS] [car=ADDRESS] [app=none]|"
       "accessory|apple], plug again, unplug, status)"},
      {"plug again now", "error plug again takes nothing after it"},
      {"plug normal app=maybe", "error bad app= \"maybe\": none or installed"},
      {"plug normal app=none app=none", "error app= is given twice"},
      {"status now", "error status takes nothing after it"},
      {"plug tablet", "error plug takes normal, accessory or apple, not \"tablet\""},
      {"plug apple bt=AA", "error plug apple takes nothing after it"},
      {"plug normal wifi=AA",
       "error unknown key \"wifi\" (plug normal takes bt=ADDRESS, car=ADDRESS and "
       "app=none)"},
      {"plug normal AA:BB",
       "error unknown key \"AA:BB\" (plug normal takes bt=ADDRESS, car=ADDRESS and "
       "app=none)"},
      {"plug normal bt=A bt=B", "error bt= is given twice"},
      {"plug normal bt=",
       "error bad bt= address \"\": 1 to 49 printable characters without "
       "spaces"},
      {"plug normal car=AA\tBB",
       "error bad car= address \"AA?BB\": 1 to 49 printable "
       "characters without spaces"},
      {"plug normal bt=01234567890123456789012345678901234567890123456789",
       "error bad bt= address \"01234567890123456789012345678901234567890123456789\": 1 to 49 "
       "printable characters without spaces"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    PhoneRequest r;
    // Fresh for each row, so a message left by an earlier refusal cannot match.
    std::string error;
    EXPECT_FALSE(parse_phone_request(c.line, &r, &error));
    EXPECT_EQ(error, c.error);
  }
}

TEST(PhoneRequestTest, AddressesReachThePhone) {
  SimulatedPhones phones(usb::VirtualBus::create());
  EXPECT_EQ(phones.handle_request("plug normal bt=AA:BB:CC:DD:EE:01 car=AA:BB:CC:DD:EE:02"),
            "ok plugged normal:SIM0000001:normal bt=AA:BB:CC:DD:EE:01 car=AA:BB:CC:DD:EE:02");
  // The expected addresses come from a default configuration, so the test follows the defaults if
  // they change.
  const phonesim::PhoneConfig defaults;
  EXPECT_EQ(phones.handle_request("plug"),
            "ok plugged normal:SIM0000002:normal bt=" + defaults.bluetooth_address +
                " car=" + defaults.car_bluetooth_address);
  // Serial numbers are shared by all kinds, so the apple device after two normal phones is number
  // 3. Its answer carries no addresses.
  EXPECT_EQ(phones.handle_request("plug apple"), "ok plugged apple:SIM0000003");
  EXPECT_EQ(phones.handle_request("plug normal bt=?? car"),
            "error unknown key \"car\" (plug normal takes bt=ADDRESS, car=ADDRESS and app=none)");
  EXPECT_EQ(phones.handle_request("status"),
            "ok plugged=3 normal:SIM0000001:normal normal:SIM0000002:normal apple:SIM0000003");
  // Of the three devices, the one plugged last is taken out.
  EXPECT_EQ(phones.handle_request("unplug"), "ok unplugged apple:SIM0000003");
}

// The normal phone unplugged last comes back as itself (what was installed on it stays);
// a device of another kind is not kept.
TEST(PhoneRequestTest, PlugAgainBringsBackTheLastNormalPhone) {
  SimulatedPhones phones(usb::VirtualBus::create());
  EXPECT_EQ(phones.handle_request("plug again"), "error no normal phone was unplugged");
  // rfind with position 0 can match only at the start, which makes this a prefix check that
  // ignores the serial number and addresses.
  ASSERT_EQ(phones.handle_request("plug normal app=none").rfind("ok plugged", 0), 0u);
  EXPECT_EQ(phones.handle_request("plug apple"), "ok plugged apple:SIM0000002");
  EXPECT_EQ(phones.handle_request("unplug"), "ok unplugged apple:SIM0000002");
  // The normal phone is still plugged in and the apple device was not kept, so there is nothing to
  // bring back.
  EXPECT_EQ(phones.handle_request("plug again"), "error no normal phone was unplugged");
  EXPECT_EQ(phones.handle_request("unplug"), "ok unplugged normal:SIM0000001");
  // The serial number is still 1 although 2 has been given out since, which shows that this is the
  // same phone and not a new one.
  EXPECT_EQ(phones.handle_request("plug again"), "ok plugged again normal:SIM0000001:normal");
  // Plugging again uses up the kept phone, so a second request finds none until another normal
  // phone is unplugged.
  EXPECT_EQ(phones.handle_request("plug again"), "error no normal phone was unplugged");
  EXPECT_EQ(phones.handle_request("status"), "ok plugged=1 normal:SIM0000001:normal");
}

}  // namespace
}  // namespace host
