// Whole sessions: a phone seen for the first time gets the app, is switched, provisioned
// and sends frames; attached again nothing is pushed. The 20 s limit reports status 8
// once; a phone that vanishes during a step ends the session once.
#include "tests/prepare/prepare_fixture.h"

namespace prepare_test {
namespace {

using Session = PrepareFixture;

phonesim::PhoneConfig first_time_phone() {
  phonesim::PhoneConfig c = PrepareFixture::at_level(30);
  c.request_mirroring = true;
  c.video.fps = 60;
  return c;
}

TEST_F(Session, FirstTimeThenAgainWithNothingPushed) {
  plug(first_time_phone());
  const auto cfg = phone_->config();
  ASSERT_EQ(kl_aoa_init(cfg.vid, cfg.pid, 0), 0);
  EXPECT_EQ(installed_version().value_or(0), 40);
  ASSERT_EQ(kl_aoa_start(cfg.vid, cfg.pid, 0), 0);
  ASSERT_TRUE(Statuses::get().wait(KSLINK_MIRROR_STATUS_ENABLE, 15000));
  EXPECT_EQ(phone_->running_app_package(), "com.brevant.kslink");
  EXPECT_TRUE(kslink::session().video.buffers.wait_written(1, 10000));
  EXPECT_EQ(Statuses::get().count(KSLINK_MIRROR_STATUS_ENABLE), 1);
  EXPECT_FALSE(kslink::take_pushed_files().empty());

  phone_->unplug();
  ASSERT_TRUE(Statuses::get().wait_clear(10000));
  kl_link_shutdown();
  Statuses::get().clear();
  phone_->plug();
  ASSERT_TRUE(phone_->wait_state(phonesim::PhoneState::kNormal, 5000));
  ASSERT_TRUE(kslink::test::eventually([] { return kl_get_device_num() > 0; }, 5000));
  ASSERT_EQ(kl_aoa_init(cfg.vid, cfg.pid, 0), 0);
  ASSERT_EQ(kl_aoa_start(cfg.vid, cfg.pid, 0), 0);
  ASSERT_TRUE(Statuses::get().wait(KSLINK_MIRROR_STATUS_ENABLE, 15000));
  EXPECT_TRUE(kslink::test::eventually(
      [] { return kslink::session().video.buffers.frames_written() > 0; }, 10000));
  EXPECT_TRUE(kslink::take_pushed_files().empty());
  EXPECT_EQ(Statuses::get().count(5), 0);
}

TEST_F(Session, TheTimeLimitReportsUnavailableOnce) {
  kslink::prepare_timings().adb_limit_ms = 300;
  kslink::prepare_timings().watchdog_limit_ms = 1500;
  plug(first_time_phone());
  phone_->stand_ins().set_watchdog_never_up(true);
  const auto cfg = phone_->config();
  ASSERT_EQ(kl_aoa_init(cfg.vid, cfg.pid, 0), 0);
  ASSERT_EQ(kl_aoa_start(cfg.vid, cfg.pid, 0), 0);
  ASSERT_TRUE(Statuses::get().wait(KSLINK_MIRROR_STATUS_DISABLE, 10000));
  ASSERT_TRUE(kslink::test::eventually([] { return kl_adb_thread_running() == 0; }, 10000));
  EXPECT_EQ(Statuses::get().count(KSLINK_MIRROR_STATUS_DISABLE), 1);
  EXPECT_EQ(Statuses::get().count(KSLINK_MIRROR_STATUS_ENABLE), 0);
}

TEST_F(Session, APhoneThatVanishesDuringAStepEndsOnce) {
  // During the app's push, and during the helpers' pushes.
  for (const bool during_app : {true, false}) {
    SCOPED_TRACE(during_app ? "app" : "helpers");
    Statuses::get().clear();
    plug(first_time_phone());
    const auto cfg = phone_->config();
    if (during_app) {
      phone_->adbd().set_vanish_after_bytes(40000);
      EXPECT_NE(kl_aoa_init(cfg.vid, cfg.pid, 0), 0);
      ASSERT_TRUE(Statuses::get().wait_clear(10000));
    } else {
      ASSERT_EQ(kl_aoa_init(cfg.vid, cfg.pid, 0), 0);
      phone_->adbd().set_vanish_after_bytes(6000);
      ASSERT_EQ(kl_aoa_start(cfg.vid, cfg.pid, 0), 0);
      ASSERT_TRUE(Statuses::get().wait_clear(15000));
    }
    ASSERT_TRUE(kslink::test::eventually([] { return kl_adb_thread_running() == 0; }, 10000));
    kl_link_shutdown();
    std::lock_guard<std::mutex> lock(Statuses::get().mu);
    EXPECT_EQ(Statuses::get().clears.size(), 1u);
    drop_phone();
  }
}

}  // namespace
}  // namespace prepare_test
