// Whole sessions: a phone seen for the first time gets the app, is switched, provisioned
// and sends frames; attached again nothing is pushed. The 20 s limit reports status 8
// once; the app's answer to the ADB-copy request picks the path; a phone that vanishes
// during a step ends the session once.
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

// The app in capture mode 1 is asked where its helpers are. Its answer picks the copy
// path (busybox flag 0: the commands with the "busybox " prefix; dex flag 1: the dex
// instead of the watchdog); a flag of 2 is refused as a whole: capture mode -1, the
// normal pipeline. The version request follows the answer in every case.
TEST_F(Session, TheCopyAnswerPicksThePath) {
  const std::string folder = "/data/data/com.brevant.kslink/my files";
  struct Case {
    const char* name;
    phonesim::wire::AdbCopyAnswer answer;
    int capture_mode;  // afterwards
    const char* copy;  // the copy command ("": none)
  };
  const Case cases[] = {
      {"busybox 0",
       {1, 0, 0, folder},
       1,
       "busybox cp -f '/data/data/com.brevant.kslink/my files'/* /data/local/tmp/"},
      {"dex 1",
       {1, 1, 1, folder},
       1,
       "cp -f '/data/data/com.brevant.kslink/my files'/* /data/local/tmp/"},
      {"copy flag 2", {2, 1, 0, folder}, -1, ""},
      {"busybox flag 2", {1, 2, 0, folder}, -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Statuses::get().clear();
    phonesim::PhoneConfig config = first_time_phone();
    config.adb_copy = c.answer;
    plug(config);
    install_app(40, 19, 1);
    const auto cfg = phone_->config();
    ASSERT_EQ(kl_aoa_init(cfg.vid, cfg.pid, 0), 0);
    kslink::take_pushed_files();
    ASSERT_EQ(kl_aoa_start(cfg.vid, cfg.pid, 0), 0);
    ASSERT_TRUE(Statuses::get().wait(KSLINK_MIRROR_STATUS_ENABLE, 15000));
    EXPECT_EQ(kl_get_capture_mode(), c.capture_mode);
    // The head unit's requests in order: the ADB-copy request, then (after the answer)
    // the version request.
    std::vector<uint32_t> commands;
    for (const auto& b : phone_->received_control_blocks()) {
      commands.push_back(phonesim::wire::get_be32(b, phonesim::wire::kOffCommand));
    }
    const auto copy_request = std::find(commands.begin(), commands.end(), 18u);
    EXPECT_NE(copy_request, commands.end());
    EXPECT_NE(std::find(copy_request, commands.end(), 3u), commands.end());
    const bool copied = *c.copy != '\0';
    const auto lines = phone_->adbd().shell_commands();
    auto ran_line = [&](const std::string& line) {
      return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    if (copied) {
      EXPECT_TRUE(ran_line(c.copy));
      EXPECT_TRUE(ran_line(c.answer.busybox_flag == 0 ? "busybox chmod 777 /data/local/tmp/*"
                                                      : "chmod 777 /data/local/tmp/*"));
    } else {
      EXPECT_FALSE(ran("cp -f"));
    }
    // The capture starts by the watchdog, or by the dex.
    EXPECT_EQ(ran("/data/local/tmp/oms_monitor &"), c.answer.dex_flag != 1);
    EXPECT_EQ(ran("exec app_process /data/local/tmp com.brevant.qivcontrol.Control"),
              c.answer.dex_flag == 1);
    EXPECT_EQ(kslink::take_pushed_files().empty(), copied) << "the normal pipeline pushes";
    EXPECT_TRUE(kslink::session().video.buffers.wait_written(1, 10000));
    EXPECT_EQ(Statuses::get().count(KSLINK_MIRROR_STATUS_ENABLE), 1);
    EXPECT_EQ(Statuses::get().count(KSLINK_MIRROR_STATUS_DISABLE), 0);
    kl_link_shutdown();
    drop_phone();
  }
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
