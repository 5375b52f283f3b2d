// The USB device monitor's state table, driven through the USB driver's named events with
// a scripted phone list: what starts the head-unit part, what is reported, the watchdog.
#include "frontend/monitor/monitor.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/named_event.h"
#include "tests/support/eventually.h"
#include "tests/support/private_runtime.h"

namespace {

using kslink::test::eventually;

constexpr uint16_t kPhoneVid = 0x2C7A, kPhonePid = 0x0A01;
constexpr uint16_t kSecondVid = 0x04E8, kSecondPid = 0x6860;

AoaPhone phone(uint16_t vid, uint16_t pid) {
  AoaPhone p;
  p.vid = vid;
  p.pid = pid;
  return p;
}

class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    monitor_.timings().watchdog_ms = 300;
    monitor_.timings().settle_ms = 1;
    monitor::MonitorDeps deps;
    deps.phone_list = [this](AoaPhone* first) {
      std::lock_guard<std::mutex> lock(mu_);
      if (list_.empty()) return -101;
      *first = list_.front();
      return static_cast<int>(list_.size());
    };
    deps.apple_on_bus = [this](uint16_t* vid, uint16_t* pid) {
      std::lock_guard<std::mutex> lock(mu_);
      *vid = monitor::kAppleVendor;
      *pid = 0x12A8;
      return apple_;
    };
    deps.start_hu = [this](int vid, int pid) {
      std::lock_guard<std::mutex> lock(mu_);
      starts_.emplace_back(vid, pid);
      return 1;
    };
    deps.end_session = [this] {
      std::function<void()> hook;
      {
        std::lock_guard<std::mutex> lock(mu_);
        ++ends_;
        hook = end_hook_;
      }
      if (hook) hook();
    };
    deps.report = [this](int notice, int parameter) {
      std::lock_guard<std::mutex> lock(mu_);
      notices_.emplace_back(notice, parameter);
    };
    ASSERT_TRUE(monitor_.start(std::move(deps)));
  }
  void TearDown() override { monitor_.stop(); }

  void set_list(std::vector<AoaPhone> list, bool apple = false) {
    std::lock_guard<std::mutex> lock(mu_);
    list_ = std::move(list);
    apple_ = apple;
  }
  size_t start_count() {
    std::lock_guard<std::mutex> lock(mu_);
    return starts_.size();
  }
  std::vector<std::pair<int, int>> starts() {
    std::lock_guard<std::mutex> lock(mu_);
    return starts_;
  }
  int notice_count(int notice) {
    std::lock_guard<std::mutex> lock(mu_);
    int n = 0;
    for (const auto& [value, parameter] : notices_) n += value == notice;
    return n;
  }
  int ends() {
    std::lock_guard<std::mutex> lock(mu_);
    return ends_;
  }
  // The USB driver's signals.
  void attach() { platform::signal_named_event(monitor::kAttachEventName); }
  void detach() { platform::signal_named_event(monitor::kDetachEventName); }

  kslink::test::PrivateRuntime runtime_;
  monitor::UsbMonitor monitor_;
  std::mutex mu_;  // guards the fields below
  std::vector<AoaPhone> list_;
  bool apple_ = false;
  std::vector<std::pair<int, int>> starts_;
  std::vector<std::pair<int, int>> notices_;
  int ends_ = 0;
  std::function<void()> end_hook_;
};

TEST_F(MonitorTest, NormalPhoneStartsTheHeadUnitOnceAndItsAccessoryReturnStartsNothing) {
  set_list({phone(kPhoneVid, kPhonePid)});
  attach();
  ASSERT_TRUE(eventually([&] { return start_count() == 1; }));
  EXPECT_EQ(starts()[0], std::make_pair(int{kPhoneVid}, int{kPhonePid}));
  EXPECT_EQ(notice_count(monitor::kNoticeAttached), 1);
  EXPECT_EQ(monitor_.hu_running(), 1);

  // The switch: the phone leaves and comes back as an accessory.
  detach();
  ASSERT_TRUE(eventually([&] { return notice_count(monitor::kNoticeDetached) == 1; }));
  EXPECT_EQ(monitor_.device_on(), 0);
  set_list({phone(0x18D1, 0x2D01)});
  attach();
  ASSERT_TRUE(eventually([&] { return monitor_.device_on() == 1; }));
  detach();
  ASSERT_TRUE(eventually([&] { return notice_count(monitor::kNoticeDetached) == 2; }));
  EXPECT_EQ(start_count(), 1u);
  EXPECT_EQ(notice_count(monitor::kNoticeAttached), 1);
}

TEST_F(MonitorTest, AttachWithoutAPhoneOnlyMarksTheDevice) {
  set_list({});
  attach();
  ASSERT_TRUE(eventually([&] { return monitor_.device_on() == 1; }));
  detach();
  ASSERT_TRUE(eventually([&] { return notice_count(monitor::kNoticeDetached) == 1; }));
  EXPECT_EQ(start_count(), 0u);
  EXPECT_EQ(notice_count(monitor::kNoticeAttached), 0);
}

TEST_F(MonitorTest, AppleDeviceStartsNothingAndItsDetachIsNotAPhones) {
  set_list({}, /*apple=*/true);  // the phone list passes over Apple devices
  attach();
  ASSERT_TRUE(eventually([&] { return monitor_.apple_device() == 1; }));
  EXPECT_EQ(monitor_.device_on(), 0);
  set_list({});
  detach();
  ASSERT_TRUE(eventually([&] { return monitor_.apple_device() == 0; }));
  // A later detach of a phone is reported: the Apple one was not.
  detach();
  ASSERT_TRUE(eventually([&] { return notice_count(monitor::kNoticeDetached) == 1; }));
  EXPECT_EQ(start_count(), 0u);
  EXPECT_EQ(notice_count(monitor::kNoticeAttached), 0);
}

// A second phone while a session is marked running: without a detach within the
// watchdog's time the old session is ended and the head unit started for the new phone;
// with one, nothing happens. Each session end signals the watchdog's stop before any
// watchdog runs (as the head unit's clear-source handling does), which must not end the
// next watchdog early.
TEST_F(MonitorTest, SecondPhoneWithoutDetachEndsTheOldSessionAndStartsTheNewOne) {
  set_list({phone(kPhoneVid, kPhonePid)});
  attach();
  ASSERT_TRUE(eventually([&] { return start_count() == 1; }));
  monitor_.timer_stop();  // an earlier session's end

  set_list({phone(kSecondVid, kSecondPid)});
  attach();
  ASSERT_TRUE(eventually([&] { return start_count() == 2; }, 5000));
  EXPECT_EQ(starts()[1], std::make_pair(int{kSecondVid}, int{kSecondPid}));
  EXPECT_EQ(ends(), 1);
  EXPECT_EQ(notice_count(monitor::kNoticeAttached), 2);
}

TEST_F(MonitorTest, SessionEndThatRestartsItselfIsNotStartedTwice) {
  // The head unit's clear-source handling clears hu_running and checks again itself.
  end_hook_ = [this] {
    monitor_.timer_stop();
    monitor_.clear_hu_running();
    monitor_.CheckAndStartHU();
  };
  set_list({phone(kPhoneVid, kPhonePid)});
  attach();
  ASSERT_TRUE(eventually([&] { return start_count() == 1; }));
  set_list({phone(kSecondVid, kSecondPid)});
  attach();
  ASSERT_TRUE(eventually([&] { return start_count() == 2; }, 5000));
  ASSERT_TRUE(eventually([&] { return ends() == 1; }));
  // The watchdog has ended once it joined; a third attach's watchdog would be the next.
  monitor_.stop();
  EXPECT_EQ(start_count(), 2u);
}

TEST_F(MonitorTest, DetachWithinTheWatchdogTimeKeepsTheSession) {
  monitor_.timings().watchdog_ms = 2000;
  set_list({phone(kPhoneVid, kPhonePid)});
  attach();
  ASSERT_TRUE(eventually([&] { return start_count() == 1; }));
  attach();  // the same phone listed again: a new phone as far as the monitor knows
  ASSERT_TRUE(eventually([&] { return notice_count(monitor::kNoticeAttached) == 2; }));
  detach();
  ASSERT_TRUE(eventually([&] { return notice_count(monitor::kNoticeDetached) == 1; }));
  monitor_.stop();  // joins the watchdog, which ended at the detach
  EXPECT_EQ(ends(), 0);
  EXPECT_EQ(start_count(), 1u);
}

TEST_F(MonitorTest, TwoCallersAtOnceStartTheHeadUnitOnce) {
  set_list({phone(0x18D1, 0x2D00)});  // marks the device without starting anything
  attach();
  ASSERT_TRUE(eventually([&] { return monitor_.device_on() == 1; }));
  set_list({phone(kPhoneVid, kPhonePid)});
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) callers.emplace_back([this] { monitor_.CheckAndStartHU(); });
  for (auto& t : callers) t.join();
  EXPECT_EQ(start_count(), 1u);
  EXPECT_EQ(monitor_.hu_running(), 1);
}

TEST_F(MonitorTest, FailedPhoneCheckReleasesTheClaim) {
  set_list({phone(0x18D1, 0x2D00)});
  attach();
  ASSERT_TRUE(eventually([&] { return monitor_.device_on() == 1; }));
  monitor_.CheckAndStartHU();  // the phone is an accessory: nothing to start
  EXPECT_EQ(monitor_.hu_running(), 0);
  set_list({phone(kPhoneVid, kPhonePid)});
  monitor_.CheckAndStartHU();
  EXPECT_EQ(start_count(), 1u);
}

TEST(MonitorLifeTest, StopTwiceAndStartAgain) {
  kslink::test::PrivateRuntime runtime;
  monitor::UsbMonitor m;
  ASSERT_TRUE(m.start({}));
  m.stop();
  m.stop();
  ASSERT_TRUE(m.start({}));
  EXPECT_TRUE(m.running());
}

}  // namespace
