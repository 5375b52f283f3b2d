// The relay between local clients, the phone and the host.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "host/assistant/typed_value.h"
#include "tests/host/assistant/relay_fixture.h"

namespace host::test {
namespace {

std::string frame_with(std::string_view module, std::string_view command, std::string field) {
  return build_frame(module, command, std::vector<std::string>{std::move(field)});
}

TEST_F(RelayTest, ClientFramesGoToThePhoneWhileConnected) {
  start();
  auto c = client("NAVI");
  const std::string first = build_frame("NAVI", "ROUTE");
  ASSERT_TRUE(c->send(first));
  ASSERT_TRUE(phone_.received(first));
  // Not connected: dropped as it leaves the queue; the next goes once connected again.
  hmi_.state = 4;
  const int reads = hmi_.state_reads;
  const std::string dropped = build_frame("NAVI", "DROPPED");
  ASSERT_TRUE(c->send(dropped));
  ASSERT_TRUE(eventually([&] { return hmi_.state_reads > reads; }));
  hmi_.state = kLinkStateConnected;
  const std::string last = build_frame("NAVI", "LAST");
  ASSERT_TRUE(c->send(last));
  ASSERT_TRUE(phone_.received(last));
  EXPECT_EQ(phone_.stream().find(dropped), std::string::npos);
}

TEST_F(RelayTest, NameAndFirstFrameInOneRead) {
  start();
  TestClient c(relay_->port());
  const std::string frame = build_frame("X", "FIRST");
  ASSERT_TRUE(c.send(std::string("X\0", 2) + frame));
  ASSERT_TRUE(phone_.received(frame));
  EXPECT_TRUE(relay_->client_registered("X"));
}

TEST_F(RelayTest, LongNameIsCutAt255Bytes) {
  start();
  TestClient c(relay_->port());
  ASSERT_TRUE(c.send_name(std::string(300, 'n')));
  EXPECT_TRUE(eventually([&] { return relay_->client_registered(std::string(255, 'n')); }));
}

TEST_F(RelayTest, RawClientGetsPhoneFramesByteForByte) {
  start();
  auto navi = client("android_navi_mx");
  EXPECT_EQ(navi->next_frame(), build_frame("android_navi_mx", "DISCONNECT"));
  const std::string field = typed_field(PackTyped("(is)", 7, "route \"home\""));
  const std::string frame = frame_with("android_navi_mx", "GUIDE", field);
  from_phone(frame);
  EXPECT_EQ(navi->next_frame(), frame);
  // Raw mode: what the client sends goes to the phone as it is, framed or not.
  ASSERT_TRUE(navi->send("not a frame at all"));
  EXPECT_TRUE(phone_.received("not a frame at all"));
  // Registered while the link is in: CONNECTED; the assistant windows stay as they are.
  hmi_.in = true;
  hmi_.window = kWindowLinkOut;
  auto second = client("android_navi_mx");
  EXPECT_EQ(second->next_frame(), build_frame("android_navi_mx", "CONNECTED"));
  EXPECT_EQ(hmi_.hides, 0);
}

TEST_F(RelayTest, ClientThatNamesItselfAndClosesIsRemoved) {
  start();
  auto c = client("GONE");
  c->close();
  ASSERT_TRUE(eventually([&] { return !relay_->client_registered("GONE"); }));
  EXPECT_TRUE(eventually([&] { return relay_->client_count() == 0; }));
  from_phone(build_frame("GONE", "LATE"));  // dropped, nobody to send it to
  auto other = client("OTHER");
  from_phone(build_frame("OTHER", "AFTER"));
  EXPECT_EQ(other->next_frame(), build_frame("OTHER", "AFTER"));
}

TEST_F(RelayTest, TwoClientsOfOneNameTheLaterGetsTheFrames) {
  start();
  auto earlier = client("SAME");
  auto later = std::make_unique<TestClient>(relay_->port());
  ASSERT_TRUE(later->send_name("SAME"));
  ASSERT_TRUE(eventually([&] { return relay_->client_count() == 2; }));
  // The later registration is in once a frame for the name reaches it.
  ASSERT_TRUE(eventually([&] {
    from_phone(build_frame("SAME", "PING"));
    return later->next_frame(50).has_value();
  }));
  const std::string after = build_frame("SAME", "AFTER");
  from_phone(after);
  for (;;) {
    const auto frame = later->next_frame();
    ASSERT_TRUE(frame.has_value());
    if (frame == after) break;
  }
  for (auto frame = earlier->next_frame(100); frame; frame = earlier->next_frame(100)) {
    EXPECT_NE(frame, after);
  }
}

TEST_F(RelayTest, PhoneStreamInPieces) {
  AssistantSettings s = test_settings();
  s.phone_empty_read_ms = 100;  // the pieces may come 3 s apart on a loaded machine
  start(s);
  auto c = client("PIECES");
  std::string stream =
      frame_with("PIECES", "BIG", std::string(5000, 'p')) + build_frame("PIECES", "SMALL");
  // First piece of 20 bytes, then a few hundred at a time.
  from_phone(stream.substr(0, 20));
  for (size_t at = 20; at < stream.size(); at += 300) from_phone(stream.substr(at, 300));
  EXPECT_EQ(c->next_frame(), frame_with("PIECES", "BIG", std::string(5000, 'p')));
  EXPECT_EQ(c->next_frame(), build_frame("PIECES", "SMALL"));
}

TEST_F(RelayTest, PhoneFramesArePausedAfterEachFrame) {
  AssistantSettings s = test_settings();
  s.phone_frame_pause_ms = 150;
  start(s);
  auto c = client("P");
  from_phone(build_frame("P", "ONE") + build_frame("P", "TWO"));
  ASSERT_TRUE(c->next_frame().has_value());
  const auto first = std::chrono::steady_clock::now();
  ASSERT_TRUE(c->next_frame().has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - first, std::chrono::milliseconds(100));
}

TEST_F(RelayTest, AssistantRegistrationGetsTheHostsFrames) {
  start();
  hmi_.engineering = true;
  hmi_.in = true;
  hmi_.window = kWindowLinkOut;
  auto assistant = client("TOVERA_ASSISTANT");
  // The host's own frames travel the dispatch queue beside the phone's and are not consumed.
  EXPECT_EQ(assistant->next_frame(), build_frame("TOVERA_ASSISTANT", "EngineerMode"));
  EXPECT_EQ(assistant->next_frame(), build_frame("TOVERA_ASSISTANT", "CONNECTED"));
  EXPECT_TRUE(eventually([&] { return hmi_.hides == 1; }));
  for (const char* command : {"DISCONNECT", "MIRROR_RUN_ERROR", "UPGRADE_STATUS_DOING"}) {
    relay_->send_to_client("TOVERA_ASSISTANT", command);
    EXPECT_EQ(assistant->next_frame(), build_frame("TOVERA_ASSISTANT", command));
  }
  hmi_.engineering = false;
  hmi_.in = false;
  hmi_.window = kWindowLinkIn;
  auto again = client("TOVERA_ASSISTANT");
  EXPECT_EQ(again->next_frame(), build_frame("TOVERA_ASSISTANT", "DISCONNECT"));
  EXPECT_EQ(hmi_.hides, 1);
}

// The phone's frames for the host: each acts once and none reaches the client registered
// under the module's name (the marker the host sends after them comes first).
TEST_F(RelayTest, PhoneFramesForTheHost) {
  struct Case {
    const char* name;
    std::string frame;
    int compare_ok, compare_error;
    std::vector<std::string> addresses;
    std::vector<int> notified;
  };
  const std::string i1 = typed_field(PackTyped("i", 1));
  const Case cases[] = {
      {"CompareOk", build_frame("QIVMAIN", "COMPARE_OK"), 1, 0, {}, {}},
      {"CompareError", build_frame("QIVMAIN", "COMPARE_ERROR"), 0, 1, {}, {}},
      {"Address", build_frame("QIVMAIN", "11:22:33:44:55:66"), 0, 0, {"11:22:33:44:55:66"}, {}},
      {"LegalOn", frame_with("TOVERA_ASSISTANT", "LEGAL_APP_ON", i1), 0, 0, {}, {1}},
      {"LegalOff",
       frame_with("TOVERA_ASSISTANT", "LEGAL_APP_ON", typed_field(PackTyped("i", 0))),
       0,
       0,
       {},
       {0}},
      {"LegalString",
       frame_with("TOVERA_ASSISTANT", "LEGAL_APP_ON", typed_field(PackTyped("s", "1"))),
       0,
       0,
       {},
       {0}},
      {"LegalUnreadable",
       frame_with("TOVERA_ASSISTANT", "LEGAL_APP_ON", "{not json"),
       0,
       0,
       {},
       {0}},
      {"LegalNoField", build_frame("TOVERA_ASSISTANT", "LEGAL_APP_ON"), 0, 0, {}, {0}},
      {"OtherAssistantCommand", build_frame("TOVERA_ASSISTANT", "CONNECTED"), 0, 0, {}, {}},
  };
  start();
  auto assistant = client("TOVERA_ASSISTANT");
  auto host = client("QIVMAIN");
  auto sync = client("SYNC");
  ASSERT_EQ(assistant->next_frame(), build_frame("TOVERA_ASSISTANT", "DISCONNECT"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hmi_.compare_ok = 0;
    hmi_.compare_error = 0;
    const size_t addresses = hmi_.bt_addresses().size();
    const size_t notifications = notified().size();
    // The phone's frames are dispatched in order: once SYNC has its frame, the case's frame
    // was handled.
    from_phone(c.frame + build_frame("SYNC", "MARK"));
    ASSERT_EQ(sync->next_frame(), build_frame("SYNC", "MARK"));
    relay_->send_to_client("TOVERA_ASSISTANT", "MARKER");
    relay_->send_to_client("QIVMAIN", "MARKER");
    EXPECT_EQ(assistant->next_frame(), build_frame("TOVERA_ASSISTANT", "MARKER"));
    EXPECT_EQ(host->next_frame(), build_frame("QIVMAIN", "MARKER"));
    EXPECT_EQ(hmi_.compare_ok, c.compare_ok);
    EXPECT_EQ(hmi_.compare_error, c.compare_error);
    const auto all_addresses = hmi_.bt_addresses();
    EXPECT_EQ(std::vector<std::string>(all_addresses.begin() + addresses, all_addresses.end()),
              c.addresses);
    const auto all_notified = notified();
    EXPECT_EQ(std::vector<int>(all_notified.begin() + notifications, all_notified.end()),
              c.notified);
  }
}

TEST_F(RelayTest, SendToPhoneBuildsFieldsAndRefusesMissingValues) {
  start();
  relay_->send_to_phone("QIVMAIN", "CARBTADDRESS", {PackTyped("s", "00:11:22:33:44:55")});
  const std::string expected =
      frame_with("QIVMAIN", "CARBTADDRESS", R"({"D":0,"T":"s","V":"00:11:22:33:44:55"})");
  ASSERT_TRUE(phone_.received(expected));
  // A missing value sends nothing (the others are deleted all the same; ASan checks).
  relay_->send_to_phone("QIVMAIN", "HALF", {PackTyped("s", "a"), nullptr});
  relay_->send_to_phone("QIVMAIN", "BTADDRESS", {});
  ASSERT_TRUE(phone_.received(build_frame("QIVMAIN", "BTADDRESS")));
  EXPECT_EQ(phone_.stream().find("HALF"), std::string::npos);
}

TEST_F(RelayTest, PhoneSendsInChunksAndGivesUpAfterThreeMisses) {
  start();
  const std::string big = frame_with("M", "BIG", std::string(40000, 'b'));
  relay_->send_to_phone("M", "BIG", {});  // a small frame first: the path is idle after it
  ASSERT_TRUE(phone_.received(build_frame("M", "BIG")));
  const size_t before = phone_.chunks().size();
  auto raw = client("android_navi_mx");
  ASSERT_TRUE(raw->send(big));
  ASSERT_TRUE(phone_.received(big));
  // Raw reads are at most 2024 bytes, so each becomes one chunk; frames from the queue are
  // cut at 16384.
  auto framed = client("F");
  const std::string large = frame_with("F", "LARGE", std::string(40000, 'l'));
  const size_t at = phone_.chunks().size();
  ASSERT_TRUE(framed->send(large));
  ASSERT_TRUE(phone_.received(large));
  const auto chunks = phone_.chunks();
  EXPECT_EQ(std::vector<int>(chunks.begin() + at, chunks.end()),
            (std::vector<int>{16384, 16384, static_cast<int>(large.size()) - 32768}));
  EXPECT_GT(at, before);
  // Two misses: the frame still goes whole; three: the rest of it is dropped.
  phone_.fail_next(2);
  const std::string two = build_frame("F", "TWO_MISSES");
  ASSERT_TRUE(framed->send(two));
  ASSERT_TRUE(phone_.received(two));
  phone_.fail_next(3);
  const std::string three = build_frame("F", "THREE_MISSES");
  ASSERT_TRUE(framed->send(three));
  const std::string after = build_frame("F", "AFTER");
  ASSERT_TRUE(framed->send(after));
  ASSERT_TRUE(phone_.received(after));
  EXPECT_EQ(phone_.stream().find(three), std::string::npos);
  EXPECT_EQ(phone_.failed_calls(), 5);
}

TEST_F(RelayTest, EngineeringRequest) {
  AssistantSettings s = test_settings();
  s.navigation_package = "org.example.maps";
  start(s);
  auto c = client("MARLO_ASSISTANT");
  const std::string request = build_frame("MARLO_ASSISTANT", "EngineerModeShowWin");
  // Engineering mode off: relayed, nothing else.
  ASSERT_TRUE(c->send(request));
  ASSERT_TRUE(phone_.received(request));
  EXPECT_EQ(hmi_.shows, 0);
  hmi_.engineering = true;
  hmi_.window = kWindowLinkOut;
  ASSERT_TRUE(c->send(request));
  const std::string followup = frame_with("MARLO_ASSISTANT", "ASSISTANT-08",
                                          typed_field(PackTyped("s", "org.example.maps")));
  ASSERT_TRUE(phone_.received(followup));
  EXPECT_EQ(hmi_.shows, 1);
  EXPECT_EQ(hmi_.window, kWindowLinkIn);
  // The request itself went to the phone before the follow-up.
  const std::string stream = phone_.stream();
  EXPECT_LT(stream.rfind(request), stream.find(followup));
}

TEST_F(RelayTest, StopEndsAPendingEngineeringDelay) {
  AssistantSettings s = test_settings();
  s.engineering_delay_ms = 600000;
  start(s);
  hmi_.engineering = true;
  auto c = client("MARLO_ASSISTANT");
  ASSERT_TRUE(c->send(build_frame("MARLO_ASSISTANT", "EngineerModeShowWin")));
  ASSERT_TRUE(eventually([&] { return hmi_.shows == 1; }));
  const auto before = std::chrono::steady_clock::now();
  relay_->stop();
  relay_->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  EXPECT_EQ(hmi_.window, kWindowLinkIn);  // unchanged: the follow-up did not run
  EXPECT_EQ(phone_.stream().find("ASSISTANT-08"), std::string::npos);
}

TEST_F(RelayTest, StartCodes) {
  start();
  // The same port again: bind fails.
  AssistantSettings taken = test_settings();
  taken.port = relay_->port();
  FakeHmi hmi;
  AssistantRelay second(
      hmi, [](const void*, int) { return 0; }, nullptr);
  EXPECT_EQ(second.start(taken), 4);
  second.stop();
  AssistantSettings bad = test_settings();
  bad.listen_address = "not an address";
  AssistantRelay third(
      hmi, [](const void*, int) { return 0; }, nullptr);
  EXPECT_EQ(third.start(bad), 4);
  third.stop();
  third.stop();
  // A relay stopped with a client connected and one still naming itself.
  auto c = client("STAYS");
  TestClient silent(relay_->port());
  ASSERT_TRUE(eventually([&] { return relay_->client_count() == 2; }));
  relay_->stop();
  EXPECT_TRUE(c->closed_by_server());
  EXPECT_TRUE(silent.closed_by_server());
  EXPECT_EQ(relay_->start(test_settings()), 3);  // stopped for good
}

TEST_F(RelayTest, PhoneReceiveBufferIsBounded) {
  AssistantSettings s = test_settings();
  s.max_frame_bytes = 64 * 1024;
  start(s);
  auto c = client("AFTER");
  // Not connected: nothing is read, and the buffer stops growing at its limit.
  hmi_.state = 3;
  const std::string noise(64 * 1024, 'n');
  for (int i = 0; i < 160; ++i) from_phone(noise);  // 10 MiB
  EXPECT_LE(relay_->phone_buffer_bytes(), s.phone_buffer_limit());
  EXPECT_GT(relay_->phone_buffer_bytes(), 0u);
  // Connected: a stream without a frame start is dropped, and frames pass again.
  hmi_.state = kLinkStateConnected;
  from_phone(noise);
  ASSERT_TRUE(eventually([&] { return relay_->phone_buffer_bytes() == 0; }));
  from_phone(build_frame("AFTER", "OK"));
  EXPECT_EQ(c->next_frame(), build_frame("AFTER", "OK"));
}

}  // namespace
}  // namespace host::test
