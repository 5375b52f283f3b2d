// A phone unplugged at each step of the app's preparation and of the helpers'
// provisioning: the session ends once, with its exit type, every wait is bounded and no
// thread is left behind.
#include <thread>

#include "tests/prepare/prepare_fixture.h"

namespace prepare_test {
namespace {

using Unplug = PrepareFixture;

// When the step comes: before the accessory switch, during the provisioning, or once
// mirroring was reported available.
enum class Stage { kApp, kHelpers, kMirroring };

struct CutCase {
  const char* name;
  const char* step;  // the phone leaves when this step arrives (shell:... or push:...)
  Stage stage;
  int level;
  int64_t installed;  // app version on the phone before (0: none)
  bool two_sections;  // the app is chosen among two sections
};

TEST_F(Unplug, AtEachStepTheSessionEndsOnce) {
  const CutCase cases[] = {
      // Before the switch (a failed marker is only logged: the switch then finds no phone).
      {"app choice", "shell:pm list packages", Stage::kApp, 23, 0, true},
      {"version check", "shell:dumpsys package", Stage::kApp, 23, 0, false},
      {"whole APK push", "push:/data/local/tmp/KSLink.apk", Stage::kApp, 23, 0, false},
      {"APK part push", "push:/data/local/tmp/KSLinkapk.7", Stage::kApp, 30, 0, false},
      {"parts joined", "shell:ls -1", Stage::kApp, 30, 0, false},
      {"uninstall", "shell:pm uninstall", Stage::kApp, 23, 39, false},
      {"install", "shell:pm install", Stage::kApp, 23, 0, false},
      {"marker", "shell:rm /data/local/tmp/kslink_ver", Stage::kApp, 23, 39, false},
      // Provisioning on the accessory's ADB interface.
      {"SDK level", "shell:/data/local/tmp/getsdkver", Stage::kHelpers, 23, 40, false},
      {"MD5 check", "shell:/data/local/tmp/kslink_md5", Stage::kHelpers, 23, 40, false},
      {"helper push", "push:/data/local/tmp/findpids", Stage::kHelpers, 23, 40, false},
      {"watchdog start", "shell:/data/local/tmp/oms_monitor", Stage::kHelpers, 23, 40, false},
      {"capture-server start", "shell:'/data/local/tmp/ooomserver4.0'", Stage::kMirroring, 23, 40,
       false},
  };
  kslink::prepare_timings().capture_screen_timeout_ms = 200;
  // The head unit's capture server for this level is of another build: the watchdog comes
  // up but no server runs, so no frame comes and the capture-screen time-out starts one.
  const auto other_build = phonesim::make_stand_in_program("ooomserver", 24, 24, 4096);
  kslink::test::write_file(stand_ins_.folder + "/ooomserver23",
                           std::string(other_build.begin(), other_build.end()));
  // A first thread started and joined: a sanitizer's own helper thread, which begins with
  // the first thread of the process, is then counted in the baseline.
  std::thread([] {}).join();
  const int threads_before = process_threads();
  for (const CutCase& c : cases) {
    SCOPED_TRACE(c.name);
    Statuses::get().clear();
    extra_settings.clear();
    if (c.two_sections) {
      extra_settings = {
          {"accessory_apk", "apk_info=lite;apk_package\n"},
          {"lite", "package=com.brevant.lite\nneed2install=0\naoa_identify=aoa_identify\n"}};
    }
    phonesim::PhoneConfig config = at_level(c.level);
    config.request_mirroring = true;
    plug(config);
    if (c.installed != 0) install_app(c.installed);
    if (c.stage == Stage::kApp) phone_->adbd().set_vanish_at(c.step);
    const auto cfg = phone_->config();
    if (kl_aoa_init(cfg.vid, cfg.pid, 0) == 0) {
      if (c.stage != Stage::kApp) phone_->adbd().set_vanish_at(c.step);
      ASSERT_EQ(kl_aoa_start(cfg.vid, cfg.pid, 0), 0);
    }
    ASSERT_TRUE(Statuses::get().wait_clear(10000));
    EXPECT_TRUE(phone_->wait_state(phonesim::PhoneState::kUnplugged, 5000))
        << "the phone left at the step";
    // The step came and was not carried out.
    const std::string step = c.step;
    if (step.rfind("shell:", 0) == 0) {
      EXPECT_TRUE(ran(step.substr(6)));
    } else {
      EXPECT_FALSE(phone_->adbd().stat(step.substr(5)));
    }
    // The provisioning ends by itself with the phone.
    EXPECT_TRUE(kslink::test::eventually([] { return kl_adb_thread_running() == 0; }, 10000));
    {
      // With no phone left, every end is told as "no device".
      std::lock_guard<std::mutex> lock(Statuses::get().mu);
      EXPECT_EQ(Statuses::get().clears, std::vector<int>{KSLINK_NO_DEVICE});
    }
    EXPECT_LE(Statuses::get().count(KSLINK_MIRROR_STATUS_DISABLE), 1);
    EXPECT_EQ(Statuses::get().count(KSLINK_MIRROR_STATUS_ENABLE),
              c.stage == Stage::kMirroring ? 1 : 0);
    kl_link_shutdown();
    drop_phone();
    bus_.reset();
    usb::set_default_context(nullptr);
    EXPECT_TRUE(kslink::test::eventually([&] { return process_threads() == threads_before; }))
        << process_threads() << " threads, " << threads_before << " before";
  }
}

}  // namespace
}  // namespace prepare_test
