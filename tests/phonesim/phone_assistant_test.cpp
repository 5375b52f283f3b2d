// The companion app's assistant side through the real phone on the virtual bus: frames in
// app-data messages from the head unit's side, the app's answers read back the same way.
// An app-data message that is no frame follows each step: its echo marks where the
// answers of the step, if any, end.
#include <gtest/gtest.h>

#include "phonesim/assistant_typed.h"
#include "phonesim/phone.h"
#include "tests/phonesim/assistant_host_side.h"
#include "tests/phonesim/host_side.h"

namespace phonesim_test {
namespace {

using phonesim::PhoneConfig;

constexpr const char* kPhoneAddress = "AA:BB:CC:DD:EE:01";
constexpr const char* kCarAddress = "AA:BB:CC:DD:EE:02";

class PhoneAssistantTest : public PhoneAppFixture {
 protected:
  void bring_up_assistant(PhoneConfig config = {}) {
    config.bluetooth_address = kPhoneAddress;
    config.car_bluetooth_address = kCarAddress;
    ASSERT_NO_FATAL_FAILURE(bring_up_app(config));
  }
  int send_text(std::string_view text) { return link_.write(app_data(bytes_of(text))); }
  // The app-data messages the app sends up to the echo of a marker, as texts.
  std::vector<std::string> texts_up_to_marker() {
    const auto marker = pattern_bytes(5, 9);
    EXPECT_EQ(link_.write(app_data(marker)), 0);
    std::vector<std::string> texts;
    for (;;) {
      HostLink::Message m;
      if (link_.read_message(m) != usb::kSuccess || be32(m.header, 4) != 3) {
        ADD_FAILURE() << "no app-data message";
        return texts;
      }
      const auto payload = std::span(m.payload).first(be32(m.header, 64));
      if (std::equal(payload.begin(), payload.end(), marker.begin(), marker.end())) return texts;
      texts.emplace_back(payload.begin(), payload.end());
    }
  }
};

TEST_F(PhoneAssistantTest, AnswersEachFrameAsItsRowSays) {
  ASSERT_NO_FATAL_FAILURE(bring_up_assistant());
  const std::string huinfo_field = "{\"D\":1,\"T\":\"(sssss)\",\"V\":[" + typed_s("1.2.3") + "," +
                                   typed_s("001") + "," + typed_s("233") + "," + typed_s("101") +
                                   "," + typed_s("{}") + "]}";
  const std::string route = frame("android_navi_mx", "ROUTE", {typed_s("home")});
  std::string bad_checksum = frame("LOCAL_APP", "PING");
  bad_checksum.replace(bad_checksum.size() - 4, 4, "0000");
  struct Case {
    const char* name;
    std::string request;
    std::vector<std::string> answers;
  } cases[] = {
      {"bluetooth address", frame("QIVMAIN", "BTADDRESS"), {frame("QIVMAIN", kPhoneAddress)}},
      {"car address equal",
       frame("QIVMAIN", "CARBTADDRESS", {typed_s(kCarAddress)}),
       {frame("QIVMAIN", "COMPARE_OK")}},
      {"car address different",
       frame("QIVMAIN", "CARBTADDRESS", {typed_s("AA:BB:CC:DD:EE:03")}),
       {frame("QIVMAIN", "COMPARE_ERROR")}},
      {"car address in other case",
       frame("QIVMAIN", "CARBTADDRESS", {typed_s("aa:bb:cc:dd:ee:02")}),
       {frame("QIVMAIN", "COMPARE_ERROR")}},
      {"car address missing",
       frame("QIVMAIN", "CARBTADDRESS"),
       {frame("QIVMAIN", "COMPARE_ERROR")}},
      {"car address not a string",
       frame("QIVMAIN", "CARBTADDRESS", {"{\"D\":0,\"T\":\"i\",\"V\":1}"}),
       {frame("QIVMAIN", "COMPARE_ERROR")}},
      {"link success", frame("QIVMAIN", "LINK_SUCCESS", {typed_s("PYRSE")}), {}},
      {"other QIVMAIN command", frame("QIVMAIN", "HELLO"), {}},
      {"head-unit information", frame("TOVERA_ASSISTANT", "HUINFO", {huinfo_field}), {}},
      {"other assistant command", frame("TOVERA_ASSISTANT", "EngineerMode"), {}},
      {"navigation app for the assistant",
       frame("MARLO_ASSISTANT", "ASSISTANT-08", {typed_s("com.example.navi")}),
       {}},
      {"other module sent back", route, {route}},
      {"upper-case length sent back unchanged",
       std::string(kDisconnectFrame),
       {std::string(kDisconnectFrame)}},
      {"wrong checksum sent back unchanged", bad_checksum, {bad_checksum}},
  };
  size_t recorded = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(send_text(c.request), 0);
    EXPECT_EQ(texts_up_to_marker(), c.answers);
    const auto frames = phone_->received_assistant_frames();
    ASSERT_EQ(frames.size(), ++recorded);
    EXPECT_EQ(frames.back().bytes, c.request);
  }
  EXPECT_EQ(phone_->assistant_dropped(), 0u);

  // What was recorded reads back by module and command.
  const auto huinfo = phone_->wait_assistant_frame("TOVERA_ASSISTANT", "HUINFO", kWaitMs);
  ASSERT_TRUE(huinfo);
  ASSERT_EQ(huinfo->fields.size(), 1u);
  EXPECT_EQ(phonesim::assistant::read_typed_strings(huinfo->fields[0]),
            (std::vector<std::string>{"1.2.3", "001", "233", "101", "{}"}));
  const auto link = phone_->wait_assistant_frame("QIVMAIN", "LINK_SUCCESS", kWaitMs);
  ASSERT_TRUE(link);
  ASSERT_EQ(link->fields.size(), 1u);
  EXPECT_EQ(phonesim::assistant::read_typed_string(link->fields[0]), "PYRSE");
  EXPECT_TRUE(phone_->wait_assistant_frame("QIVMAIN", "CARBTADDRESS", kWaitMs, 5));
  EXPECT_FALSE(phone_->wait_assistant_frame("QIVMAIN", "CARBTADDRESS", 0, 6));
}

// Frames cut over several app-data messages and several frames in one message are joined
// as the head unit's relay sends them (pieces of at most 16384 bytes, or what a local
// client's raw chunks hold).
TEST_F(PhoneAssistantTest, JoinsFramesAcrossMessages) {
  ASSERT_NO_FATAL_FAILURE(bring_up_assistant());
  const std::string large = frame("android_navi_mx", "TILES", {typed_s(std::string(40000, 't'))});
  const std::string ask = frame("QIVMAIN", "BTADDRESS");
  const std::string answer = frame("QIVMAIN", kPhoneAddress);
  struct Case {
    const char* name;
    std::string stream;
    std::vector<size_t> pieces;  // message sizes; the last message takes the rest
    std::vector<std::string> answers;
  } cases[] = {
      {"large frame in 16384-byte pieces", large, {16384, 16384}, {large}},
      {"two frames in one message", ask + large, {}, {answer, large}},
      {"a frame's end with the next frame's start", ask + ask, {20, ask.size()}, {answer, answer}},
      {"pieces of a few bytes", ask + large, {1, 3, 4, 6, 20, 100}, {answer, large}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t at = 0;
    for (size_t piece : c.pieces) {
      ASSERT_EQ(send_text(std::string_view(c.stream).substr(at, piece)), 0);
      at += piece;
    }
    ASSERT_EQ(send_text(std::string_view(c.stream).substr(at)), 0);
    EXPECT_EQ(texts_up_to_marker(), c.answers);
  }
  EXPECT_EQ(phone_->assistant_dropped(), 0u);
}

// App data that starts like a frame but is none is dropped and counted; app data that does
// not start a frame is echoed as before; the next frame is answered.
TEST_F(PhoneAssistantTest, DropsWhatIsNoFrameAndEchoesOtherData) {
  ASSERT_NO_FATAL_FAILURE(bring_up_assistant());
  ASSERT_EQ(send_text("A6A600ffffffff garbage"), 0);
  EXPECT_TRUE(texts_up_to_marker().empty());
  EXPECT_EQ(phone_->assistant_dropped(), 1u);
  ASSERT_EQ(send_text("plain text"), 0);
  EXPECT_EQ(texts_up_to_marker(), std::vector<std::string>{"plain text"});
  ASSERT_EQ(send_text(frame("QIVMAIN", "BTADDRESS")), 0);
  EXPECT_EQ(texts_up_to_marker(), std::vector<std::string>{frame("QIVMAIN", kPhoneAddress)});
}

TEST_F(PhoneAssistantTest, KnobsForAnswersAndLegalAppOn) {
  PhoneConfig config;
  config.assistant_answers = false;
  config.legal_app_on = 0;
  ASSERT_NO_FATAL_FAILURE(bring_up_assistant(config));
  // Recorded, not answered.
  ASSERT_EQ(send_text(frame("QIVMAIN", "BTADDRESS")), 0);
  ASSERT_EQ(send_text(frame("android_navi_mx", "ROUTE")), 0);
  EXPECT_TRUE(texts_up_to_marker().empty());
  EXPECT_EQ(phone_->received_assistant_frames().size(), 2u);

  ASSERT_EQ(phone_->send_legal_app_on(), 0);
  ASSERT_EQ(phone_->send_legal_app_on(1), 0);
  EXPECT_EQ(texts_up_to_marker(),
            (std::vector<std::string>{
                frame("TOVERA_ASSISTANT", "LEGAL_APP_ON", {"{\"D\":0,\"T\":\"i\",\"V\":0}"}),
                frame("TOVERA_ASSISTANT", "LEGAL_APP_ON", {"{\"D\":0,\"T\":\"i\",\"V\":1}"})}));
  EXPECT_EQ(phone_->send_assistant_frame(std::string(256, 'M'), "C"), usb::kErrorInvalidParam);
}

}  // namespace
}  // namespace phonesim_test
