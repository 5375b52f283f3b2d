// Session lifecycle over the virtual bus: the accessory switch as the phone sees it, the
// retry limits, exit types, the once-only end report and the turn to "no device".
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>

#include "libkslink/ks_link_session.h"
#include "link_fixture.h"

namespace linktest {
namespace {

using usb::ControlRecord;

std::vector<uint8_t> bytes(const char* s) { return {s, s + std::strlen(s)}; }

TEST_F(LinkTest, SwitchSendsExactRequestsAndConnects) {
  std::ofstream(conf_) << "[aoa_identify]\nmanufacturer_name=Brevant, Inc.\nmodel_name=KSLINK\n"
                          "description=Test unit\nversion=2.5\nuri=https://example.test/x\n"
                          "serial_number=SN42\n";
  phonesim::Phone& phone = add_phone();
  connect(phone);

  struct Expected {
    uint8_t type, request;
    uint16_t value, index;
    std::vector<uint8_t> data;
  };
  const std::vector<Expected> expected = {
      {0xC0, 51, 0, 0, {2, 0}},          {0x40, 52, 0, 0, bytes("Brevant, Inc.")},
      {0x40, 52, 0, 1, bytes("KSLINK")}, {0x40, 52, 0, 2, bytes("Test unit")},
      {0x40, 52, 0, 3, bytes("2.5")},    {0x40, 52, 0, 4, bytes("https://example.test/x")},
      {0x40, 52, 0, 5, bytes("SN42")},   {0x40, 53, 0, 0, {}},
  };
  const std::vector<ControlRecord> seen = phone.control_requests();
  ASSERT_EQ(seen.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].setup.request_type, expected[i].type);
    EXPECT_EQ(seen[i].setup.request, expected[i].request);
    EXPECT_EQ(seen[i].setup.value, expected[i].value);
    EXPECT_EQ(seen[i].setup.index, expected[i].index);
    EXPECT_EQ(seen[i].data, expected[i].data);
  }
  EXPECT_EQ(kl_get_aoa_function(), 1);
  EXPECT_EQ(kl_is_running(), 1);
  EXPECT_EQ(log_count("AOA Version=2 "), 1) << log_text();
  // The app's start was answered with the version request, before the link reported the
  // connection; app data sent now reaches the app after it.
  const uint8_t marker[1] = {1};
  ASSERT_EQ(kl_send_app_data_block_alignment(marker, 1), 0);
  ASSERT_TRUE(phone.wait_received_app_data(1, 10000));
  ASSERT_FALSE(phone.received_control_blocks().empty());
  const auto version_req = phone.received_control_blocks().front();
  EXPECT_EQ(get_be32(&version_req[28]), 1u);
  EXPECT_EQ(get_be32(&version_req[68]), 3u);
  EXPECT_STREQ(reinterpret_cast<const char*>(&version_req[72]), "1.0");
  EXPECT_STREQ(reinterpret_cast<const char*>(&version_req[104]), "NULL");
}

TEST_F(LinkTest, AudioSwitchAsksForAudioAndOpensAudioAccessory) {
  phonesim::Phone& phone = add_phone();
  connect(phone, /*audio=*/1);
  const auto seen = phone.control_requests();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[1].setup.request_type, 0x40);
  EXPECT_EQ(seen[1].setup.request, 58);
  EXPECT_EQ(seen[1].setup.value, 1);
  EXPECT_EQ(kl_get_aoa_function(), 2);
}

TEST_F(LinkTest, PhoneAlreadyInAccessoryModeIsOpenedWithoutStrings) {
  phonesim::Phone& phone = add_phone();
  connect(phone);
  kl_link_shutdown();
  const size_t before = phone.control_requests().size();
  // The phone stays an accessory; a new session takes it as it is.
  recorder().reset();
  kl_session_reset();
  const auto payload = pattern_bytes(10, 1);
  ASSERT_EQ(phone.send_app_data(payload), 0);
  ASSERT_EQ(kl_aoa_start(phone.config().vid, phone.config().pid, 0), 0);
  // The new session's receive loop delivers what the app sent.
  ASSERT_TRUE(recorder().wait([] { return !recorder().app_data.empty(); })) << log_text();
  EXPECT_EQ(kl_is_running(), 1);
  EXPECT_EQ(phone.control_requests().size(), before);
}

TEST_F(LinkTest, EndIsReportedOnceAndResetRearmsIt) {
  kl_clear_source(0);
  EXPECT_EQ(log_count("can not clear source"), 1);
  EXPECT_TRUE(recorder().clear_sources.empty());

  kl_clear_source(KSLINK_EXIT_NORMAL);
  kl_clear_source(KSLINK_EXIT_NORMAL);
  {
    std::lock_guard<std::mutex> lock(recorder().mutex);
    EXPECT_EQ(recorder().clear_sources, std::vector<int>{KSLINK_EXIT_NORMAL});
    EXPECT_EQ(recorder().statuses,
              (std::vector<std::pair<int, int>>{{KSLINK_STATUS_NORMAL_END, 1}}));
  }
  EXPECT_EQ(log_count("can not clear source"), 2);
  kl_session_reset();
  kl_clear_source(KSLINK_EXIT_NORMAL);
  EXPECT_EQ(recorder().clear_sources.size(), 2u);
}

// An abnormal end with no phone left becomes "no device"; with a phone left it stays.
TEST_F(LinkTest, AbnormalEndTurnsIntoNoDeviceOnlyWhenNoPhoneIsLeft) {
  kl_clear_source(KSLINK_EXIT_APP_TIMEOUT);
  add_phone();
  kl_session_reset();
  kl_clear_source(KSLINK_EXIT_APP_TIMEOUT);
  std::lock_guard<std::mutex> lock(recorder().mutex);
  EXPECT_EQ(recorder().statuses,
            (std::vector<std::pair<int, int>>{{KSLINK_STATUS_ABNORMAL_END, KSLINK_NO_DEVICE},
                                              {KSLINK_STATUS_ABNORMAL_END, 4}}));
  EXPECT_EQ(recorder().clear_sources, (std::vector<int>{KSLINK_NO_DEVICE, 4}));
}

struct ConnectFailureCase {
  const char* name;
  std::function<void(LinkTest&)> setup;
  int exit_type;  // reported to the clear-source callback
  int mode_switch_failures;
  int accessory_failures;
};

void PrintTo(const ConnectFailureCase& c, std::ostream* os) { *os << c.name; }

class ConnectFailureTest : public LinkTest,
                           public ::testing::WithParamInterface<ConnectFailureCase> {};

// The wanted phone is 0x2C7A:0x0A01 throughout.
TEST_P(ConnectFailureTest, EndsWithExitTypeAfterRetryLimit) {
  const ConnectFailureCase& c = GetParam();
  c.setup(*this);
  ASSERT_EQ(kl_aoa_start(0x2C7A, 0x0A01, 0), 0);
  ASSERT_TRUE(wait_end(20000)) << log_text();
  kl_link_shutdown();
  std::lock_guard<std::mutex> lock(recorder().mutex);
  EXPECT_EQ(recorder().clear_sources, std::vector<int>{c.exit_type});
  EXPECT_EQ(log_count("accessery mode init ret = "), c.mode_switch_failures);
  EXPECT_EQ(log_count("usb aoa init ret = "), c.accessory_failures);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectFailureTest,
    ::testing::Values(
        ConnectFailureCase{"OtherPhoneOnly",
                           [](LinkTest& t) {
                             phonesim::PhoneConfig cfg;
                             cfg.vid = 0x1111;
                             cfg.pid = 0x2222;
                             t.add_phone(cfg);
                           },
                           KSLINK_EXIT_FAILURE, 100, 0},
        ConnectFailureCase{"NothingOnTheBus", [](LinkTest&) {}, KSLINK_NO_DEVICE, 100, 0},
        ConnectFailureCase{"PhoneVanishesDuringSwitch",
                           [](LinkTest& t) { t.add_phone().set_vanish_on_start_accessory(true); },
                           KSLINK_NO_DEVICE, 100, 1},
        ConnectFailureCase{
            "AudioOnlyAccessory",
            [](LinkTest& t) { phonesim::plug_audio_only_accessory(*t.bus_, 0x2D03); },
            KSLINK_EXIT_NONSUPPORT, 0, 10}),
    [](const auto& info) { return std::string(info.param.name); });

// The retries end at once, and the stop is no end of the phone's: nothing is reported
// (it used to be reported as a failure, exit type 9, or 8 with no phone on the bus).
TEST_F(LinkTest, StopDuringConnectingEndsTheRetriesAtOnce) {
  ASSERT_EQ(kl_aoa_start(0x2C7A, 0x0A01, 0), 0);
  // The second search for the phone means that the first attempt failed.
  ASSERT_TRUE(recorder().wait([] { return recorder().device_lists >= 2; }, 5000));
  kl_aoa_stop();
  ASSERT_TRUE(eventually([&] { return log_count("kslink thread exit") == 1; }, 5000));
  kl_link_shutdown();
  EXPECT_LT(log_count("accessery mode init ret = "), 10);
  EXPECT_EQ(log_count("kl_aoa_connect: stop requested"), 1) << log_text();
  std::lock_guard<std::mutex> lock(recorder().mutex);
  EXPECT_TRUE(recorder().clear_sources.empty());
  EXPECT_TRUE(recorder().statuses.empty());
}

}  // namespace
}  // namespace linktest

namespace linktest {
namespace {

int link_threads() { return kslink::session().live_threads(); }

// A second start while a session runs returns -1 at once (it used to wait, holding the
// thread lock, until the phone was unplugged); a shutdown racing with starts leaves no
// session behind.
TEST_F(LinkTest, StartWhileASessionRunsIsRefusedAtOnce) {
  phonesim::Phone& phone = add_phone();
  connect(phone);
  auto second = std::async(std::launch::async,
                           [&] { return kl_aoa_start(phone.config().vid, phone.config().pid, 0); });
  if (second.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    phone.unplug();  // frees the blocked start so that the test can end
    FAIL() << "kl_aoa_start blocked while a session was running";
  }
  EXPECT_EQ(second.get(), -1);
  EXPECT_EQ(kl_is_running(), 1);

  auto starts = std::async(std::launch::async, [&] {
    for (int i = 0; i < 50; ++i) kl_aoa_start(phone.config().vid, phone.config().pid, 0);
  });
  kl_link_shutdown();
  starts.get();
  kl_link_shutdown();  // whatever a start after the first shutdown began
  EXPECT_EQ(link_threads(), 0);
  EXPECT_EQ(kl_is_running(), 0);
}

// A stop that lands inside the session thread's start leaves nothing running once that
// thread has returned, and no end is reported: after the accessory was opened but before
// the heartbeat and input start, or just before the receive loop starts.
TEST_F(LinkTest, StopWhileTheSessionStartsLeavesNoThreadBehind) {
  using Hook = std::function<void()> kslink::LinkSession::TestHooks::*;
  struct StopCase {
    const char* name;
    Hook hook;
  };
  const StopCase cases[] = {
      {"AfterHolding", &kslink::LinkSession::TestHooks::after_holding},
      {"BeforeReceiveLoop", &kslink::LinkSession::TestHooks::before_receive_loop},
  };
  phonesim::Phone& phone = add_phone();
  int exits = 0;
  for (const StopCase& c : cases) {
    SCOPED_TRACE(c.name);
    kslink::session().test_hooks = {};
    kslink::session().test_hooks.*c.hook = [] { kl_aoa_stop(); };
    ASSERT_EQ(kl_aoa_start(phone.config().vid, phone.config().pid, 0), 0);
    ++exits;
    ASSERT_TRUE(eventually([&] { return log_count("kslink thread exit") == exits; })) << log_text();
    EXPECT_EQ(link_threads(), 1);  // only the session thread, not yet joined
    EXPECT_EQ(kl_is_running(), 0);
    kl_link_shutdown();
    EXPECT_EQ(link_threads(), 0);
  }
  std::lock_guard<std::mutex> lock(recorder().mutex);
  EXPECT_TRUE(recorder().clear_sources.empty());
}

// A requested stop is no end of the phone's: the front end is not told of one, the
// accessory is released once, and every thread of the link is joined.
TEST_F(LinkTest, RequestedStopIsNotReportedAsThePhonesEnd) {
  phonesim::Phone& phone = add_phone();
  connect(phone);
  kl_aoa_stop();
  kl_link_shutdown();
  EXPECT_EQ(link_threads(), 0);
  EXPECT_EQ(kl_is_running(), 0);
  std::lock_guard<std::mutex> lock(recorder().mutex);
  EXPECT_TRUE(recorder().clear_sources.empty());
  EXPECT_EQ(recorder().statuses, (std::vector<std::pair<int, int>>{{KSLINK_STATUS_CONNECTED, 0}}));
  EXPECT_EQ(log_count("if_usb_aoa_exit exit!"), 1) << log_text();
}

// A process whose main returns without kl_link_shutdown, with a session running, ends
// cleanly (it used to die in std::terminate).
TEST_F(LinkTest, ProcessEndsCleanlyWithoutShutdown) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        phonesim::Phone& phone = add_phone();
        connect(phone);
        std::exit(kl_is_running() == 1 ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

// A front end that registers a callback before kl_usb_init builds the session before the
// accessory layer; a process that then returns from main with a session running still
// ends cleanly (the session's release used to reach the destroyed layer).
TEST(LinkProcessEnd, CallbackRegisteredBeforeUsbInitEndsCleanly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        kl_set_connect_status_cbk(on_status);
        auto bus = usb::VirtualBus::create();
        usb::set_default_context(bus);
        if (kl_usb_init() < 0) std::exit(2);
        phonesim::Phone phone(bus, {});
        phone.plug();
        if (kl_aoa_start(phone.config().vid, phone.config().pid, 0) != 0) std::exit(3);
        const bool connected = recorder().wait([] {
          for (auto& s : recorder().statuses) {
            if (s.first == KSLINK_STATUS_CONNECTED) return true;
          }
          return false;
        });
        std::exit(connected ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace linktest

namespace linktest {
namespace {

// A reset while a session runs (a watchdog's restart of the head unit) stops that session
// first: its threads are joined, the accessory is given back, and the next start is
// accepted at once.
TEST_F(LinkTest, ResetWhileASessionRunsStopsItFirst) {
  phonesim::Phone& phone = add_phone();
  connect(phone);
  kl_session_reset();
  EXPECT_EQ(kslink::session().live_threads(), 0);
  EXPECT_EQ(kl_is_running(), 0);
  EXPECT_EQ(log_count("kl_session_reset: a session is running; it is stopped first"), 1);
  EXPECT_EQ(log_count("if_usb_aoa_exit exit!"), 1) << log_text();
  ASSERT_EQ(kl_aoa_start(phone.config().vid, phone.config().pid, 0), 0);
  EXPECT_TRUE(eventually([] { return kl_is_running() == 1; })) << log_text();
  std::lock_guard<std::mutex> lock(recorder().mutex);
  EXPECT_TRUE(recorder().clear_sources.empty());
}

// The restart from the session's end: the clear-source callback starts the next phone,
// on the session's own thread or, as the head unit's main does, from a thread of its own
// (reset, then start). Either way the next session starts once this one has finished.
struct RestartCase {
  const char* name;
  bool own_thread;  // reset and start on a new thread, as StartHUMain does
};

struct Restart {
  std::mutex mutex;
  bool own_thread = false;
  int vid = 0, pid = 0;
  int result = 1;  // of kl_aoa_start
  std::thread helper;
};
Restart& restart() {
  static Restart r;
  return r;
}

void restart_phone() {
  Restart& r = restart();
  kl_session_reset();
  const int result = kl_aoa_start(r.vid, r.pid, 0);
  std::lock_guard<std::mutex> lock(r.mutex);
  r.result = result;
}

void on_clear_source_restart(int exit_type) {
  on_clear_source(exit_type);
  Restart& r = restart();
  std::unique_lock<std::mutex> lock(r.mutex);
  if (!r.own_thread) {
    lock.unlock();
    restart_phone();
    return;
  }
  r.helper = std::thread(restart_phone);
}

TEST_F(LinkTest, RestartFromTheEndsCallbackStartsTheNextPhone) {
  const RestartCase cases[] = {{"SessionThread", false}, {"OwnThread", true}};
  for (const RestartCase& c : cases) {
    SCOPED_TRACE(c.name);
    recorder().reset();
    kl_session_reset();
    phones_.clear();
    phonesim::Phone& first = add_phone();
    phonesim::PhoneConfig cfg;
    cfg.vid = 0x1111;
    cfg.pid = 0x2222;
    phonesim::Phone& second = add_phone(cfg);
    {
      std::lock_guard<std::mutex> lock(restart().mutex);
      restart().own_thread = c.own_thread;
      restart().vid = cfg.vid;
      restart().pid = cfg.pid;
      restart().result = 1;
    }
    kl_set_clear_source_cbk(on_clear_source_restart);
    connect(first);
    first.unplug();
    ASSERT_TRUE(wait_end()) << log_text();
    kl_set_clear_source_cbk(on_clear_source);
    const bool second_connected = recorder().wait([] {
      int connected = 0;
      for (auto& s : recorder().statuses) connected += s.first == KSLINK_STATUS_CONNECTED;
      return connected == 2;
    });
    std::thread helper;
    {
      std::lock_guard<std::mutex> lock(restart().mutex);
      helper = std::move(restart().helper);
    }
    if (helper.joinable()) helper.join();
    {
      std::lock_guard<std::mutex> lock(restart().mutex);
      EXPECT_EQ(restart().result, 0);
    }
    EXPECT_TRUE(second_connected) << log_text();
    EXPECT_TRUE(second.app_running());
    kl_link_shutdown();
    EXPECT_EQ(kslink::session().live_threads(), 0);
  }
}

}  // namespace
}  // namespace linktest
