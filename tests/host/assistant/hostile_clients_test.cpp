// Hostile clients end their frame or themselves; the server serves the others throughout.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "tests/host/assistant/relay_fixture.h"

namespace host::test {
namespace {

// Runs misbehaving clients beside a well-behaved one, GOOD, and checks that GOOD's frames keep
// passing both ways. The parameterised test runs a case's act on a second thread while the main
// thread exchanges rounds with GOOD, then checks whether the relay closed the hostile connection
// or still relays its frames. Two further tests cover the client limit and a client that does not
// read. The bounds they rely on come from hostile_settings().
enum class Outcome { kClosed, kStays };

struct HostileCase {
  const char* name;
  // Runs on its own thread and reports nothing: a send that fails because the relay closed the
  // connection just ends it, and the main thread judges the outcome afterwards.
  std::function<void(TestClient&)> act;
  Outcome outcome;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name; without it the
// struct would be shown as raw bytes.
void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

constexpr size_t kMaxFrame = 1024 * 1024;

// Gives a frame up to its field count, without the four checksum digits: 22 bytes in all. The
// total has to be judged from the prefix, as nothing more follows.
std::string prefix_with_total(const char* total_hex) {
  return std::string("A6A600") + total_hex + "01X01Y00";
}

class HostileTest : public RelayTest {
 protected:
  AssistantSettings hostile_settings() {
    AssistantSettings s = test_settings();
    s.max_frame_bytes = kMaxFrame;
    s.name_timeout_ms = 500;
    return s;
  }
  // A frame from GOOD reaches the phone and one from the phone reaches GOOD.
  void expect_good_served(TestClient& good, int round) {
    // The round number makes the bytes new each time; FakePhone keeps its whole stream, so a
    // repeated frame would be found from an earlier round.
    const std::string up = build_frame("GOOD", "UP" + std::to_string(round));
    ASSERT_TRUE(good.send(up));
    EXPECT_TRUE(phone_.received(up));
    const std::string down = build_frame("GOOD", "DOWN" + std::to_string(round));
    from_phone(down);
    EXPECT_EQ(good.next_frame(), down);
  }
};

class HostileClientTest : public HostileTest, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileClientTest, EndsItsFrameOrItselfAndOthersAreServed) {
  start(hostile_settings());
  auto good = client("GOOD");
  expect_good_served(*good, 0);
  TestClient hostile(relay_->port());
  ASSERT_TRUE(hostile.connected());
  std::thread act([&] { GetParam().act(hostile); });
  // These rounds overlap with the hostile sends. A failed ASSERT in expect_good_served() leaves
  // only that helper, so act is still joined.
  for (int round = 1; round <= 3; ++round) expect_good_served(*good, round);
  act.join();
  if (GetParam().outcome == Outcome::kClosed) {
    EXPECT_TRUE(hostile.closed_by_server());
    EXPECT_TRUE(eventually([&] { return relay_->client_count() == 1; }));
  } else {
    const std::string next = build_frame("H", "STILL_HERE");
    ASSERT_TRUE(hostile.send(next));
    EXPECT_TRUE(phone_.received(next));
  }
  expect_good_served(*good, 4);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostileClientTest,
    ::testing::Values(
        HostileCase{
            "Total0",
            [](TestClient& c) { c.send_name("H") && c.send(prefix_with_total("00000000")); },
            Outcome::kClosed},
        HostileCase{
            "Total13",
            [](TestClient& c) { c.send_name("H") && c.send(prefix_with_total("0000000d")); },
            Outcome::kClosed},
        HostileCase{
            "TotalFFFFFFFF",
            [](TestClient& c) { c.send_name("H") && c.send(prefix_with_total("ffffffff")); },
            Outcome::kClosed},
        HostileCase{"TotalAboveTheMaximum",
                    [](TestClient& c) {
                      c.send_name("H") && c.send(prefix_with_total("00100001"));  // 1 MiB + 1
                    },
                    Outcome::kClosed},
        HostileCase{"LengthsPastTheTotal",
                    [](TestClient& c) {
                      // Both replacements keep the string's length, so the total at the front
                      // still holds and tells the relay where the bad frame ends and H's next one
                      // begins.
                      std::string bad = build_frame("H", "BAD");
                      bad.replace(14, 2, "ff");  // module length past the total
                      std::string field = build_frame("H", "FIELD", std::vector<std::string>{"ab"});
                      field.replace(28, 8, "7fffffff");  // field length past the total
                      c.send_name("H") && c.send(bad) && c.send(field);
                    },
                    Outcome::kStays},
        HostileCase{"TenMegabytesWithoutAFrameStart",
                    [](TestClient& c) {
                      const std::string junk(1024 * 1024, 'x');
                      if (!c.send_name("H")) return;
                      for (int i = 0; i < 10; ++i) {
                        if (!c.send(junk)) return;
                      }
                    },
                    Outcome::kStays},
        HostileCase{"ConnectsAndSendsNothing", [](TestClient&) {}, Outcome::kClosed}));

TEST_F(HostileTest, MoreClientsThanAllowedAreRefusedAtOnce) {
  AssistantSettings s = hostile_settings();
  s.max_clients = 3;
  // Long enough that the silent client keeps its place while the limit is tested.
  s.name_timeout_ms = 60000;
  start(s);
  auto good = client("GOOD");
  auto second = client("SECOND");
  TestClient silent(relay_->port());  // not named yet, but counted
  ASSERT_TRUE(eventually([&] { return relay_->client_count() == 3; }));
  TestClient refused(relay_->port());
  EXPECT_TRUE(refused.closed_by_server());
  expect_good_served(*good, 0);
  second->close();
  ASSERT_TRUE(eventually([&] { return relay_->client_count() == 2; }));
  auto third = client("THIRD");
  from_phone(build_frame("THIRD", "WELCOME"));
  EXPECT_EQ(third->next_frame(), build_frame("THIRD", "WELCOME"));
}

// A client that never reads: frames for it fill its bounded backlog and are then dropped,
// while the others keep getting theirs.
TEST_F(HostileTest, ClientThatNeverReadsHoldsUpNobody) {
  AssistantSettings s = hostile_settings();
  s.client_backlog_bytes = 64 * 1024;
  start(s);
  auto good = client("GOOD");
  TestClient slow(relay_->port());
  ASSERT_TRUE(slow.send_name("SLOW"));
  ASSERT_TRUE(eventually([&] { return relay_->client_registered("SLOW"); }));
  // The frame has 24 + 4 + 4 + 8 + 1048476 = 1048516 bytes, 60 below the maximum.
  const std::string big =
      build_frame("SLOW", "FILL", std::vector<std::string>{std::string(kMaxFrame - 100, 's')});
  for (int i = 0; i < 24; ++i) {
    from_phone(big);
    // An empty phone buffer after each frame shows that the relay goes on reading although SLOW
    // does not, and keeps the losses on the client's side.
    ASSERT_TRUE(eventually([&] { return relay_->phone_buffer_bytes() == 0; }));
  }
  expect_good_served(*good, 1);
  // SLOW still works once it reads: what it gets are whole frames, fewer than were sent.
  int whole = 0;
  for (auto frame = slow.next_frame(); frame; frame = slow.next_frame(1000)) {
    EXPECT_EQ(*frame, big);
    ++whole;
  }
  EXPECT_GE(whole, 1);
  EXPECT_LT(whole, 24);
  from_phone(build_frame("SLOW", "LAST"));
  EXPECT_EQ(slow.next_frame(), build_frame("SLOW", "LAST"));
}

}  // namespace
}  // namespace host::test
