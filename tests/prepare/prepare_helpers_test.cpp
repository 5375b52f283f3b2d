// The helper pipeline over ADB: the postfix table by SDK level, getsdkver builds tried in
// order, MD5-checked pushes (nothing pushed when all match), the watchdog's start and its
// time-out, and the copy path's commands.
#include "tests/prepare/prepare_fixture.h"

namespace prepare_test {
namespace {

using Helpers = PrepareFixture;

// Runs one whole provisioning per SDK level, each on a freshly plugged phone, and compares the
// recorded pushes with the head-unit file names expected for that level.
TEST_F(Helpers, ThePostfixAndServerFollowTheLevel) {
  struct Case {
    int level;
    const char* tools;   // postfix of the pushed tools
    const char* server;  // head-unit file pushed as ooomserver
  };
  for (const Case& c : {Case{15, "_old", "ooomserver15"}, Case{23, "_pie", "ooomserver23"}}) {
    SCOPED_TRACE(c.level);
    plug(at_level(c.level));
    open_adb();
    // Provisioning state and the list of pushes outlive a phone, and drop_phone clears neither.
    // Without these two calls the second level could find everything already verified and push
    // nothing.
    kl_provision_reset();
    kslink::take_pushed_files();
    ASSERT_EQ(kl_prepare_for_kslink(), 0);
    EXPECT_EQ(kl_get_android_sdk_ver(), c.level);
    EXPECT_EQ(kl_get_verified_mask(), KL_MD5_ALL);
    const auto pushed = kslink::take_pushed_files();
    auto was_pushed = [&](const std::string& local, const std::string& remote) {
      return std::find(pushed.begin(), pushed.end(),
                       stand_ins_.folder + "/" + local + " -> /data/local/tmp/" + remote) !=
             pushed.end();
    };
    EXPECT_TRUE(was_pushed(std::string("findpids") + c.tools, "findpids"));
    EXPECT_TRUE(was_pushed(std::string("omsm_check") + c.tools, "omsm_check"));
    EXPECT_TRUE(was_pushed(c.server, "ooomserver"));
    EXPECT_TRUE(was_pushed("oms_monitor" + std::to_string(c.level), "oms_monitor"));
    // 0100700 is a regular file (0100000) that its owner alone may read, write and execute.
    EXPECT_EQ(phone_->adbd().stat("/data/local/tmp/ooomserver")->mode, 0100700u);
    // The watchdog runs and keeps the capture server up.
    EXPECT_TRUE(kslink::test::eventually(
        [&] { return phonesim::capture_server_running(phone_->adbd()); }, 5000));
    drop_phone();
  }
}

TEST_F(Helpers, MatchingFilesAreNotPushedAgain) {
  plug(at_level(29));
  open_adb();
  ASSERT_EQ(kl_prepare_for_kslink(), 0);
  // The same session: all verified, nothing checked or pushed.
  kslink::take_pushed_files();
  ASSERT_EQ(kl_prepare_for_kslink(), 0);
  // Taking the list also empties it, so each check sees only the pushes made since the previous
  // take.
  EXPECT_TRUE(kslink::take_pushed_files().empty());
  // A new session: the four MD5s match, the watchdog runs already.
  kl_provision_reset();
  // The count is read before the next run, so an unchanged value afterwards shows that no second
  // watchdog was started.
  const size_t starts = static_cast<size_t>(phone_->stand_ins().background_starts());
  ASSERT_EQ(kl_prepare_for_kslink(), 0);
  EXPECT_TRUE(kslink::take_pushed_files().empty());
  EXPECT_EQ(static_cast<size_t>(phone_->stand_ins().background_starts()), starts);
  // A file changed on the phone is pushed again, and only that one.
  phone_->adbd().write_file("/data/local/tmp/findpids", std::vector<uint8_t>{'x'}, 0700);
  // The reset makes the next run check the phone's files again; within the same session the
  // altered findpids would go unnoticed.
  kl_provision_reset();
  ASSERT_EQ(kl_prepare_for_kslink(), 0);
  const auto pushed = kslink::take_pushed_files();
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_NE(pushed[0].find("findpids_pie"), std::string::npos);
}

// The exact count of two also shows that the pipeline stops there: with no SDK level known, no
// helper is pushed.
TEST_F(Helpers, AGetsdkverThatPrintsNothingUsableTriesEveryBuild) {
  plug(at_level(23));
  phone_->stand_ins().set_unusable("getsdkver", true);
  open_adb();
  EXPECT_EQ(kl_prepare_for_kslink(), -1);
  const auto pushed = kslink::take_pushed_files();
  ASSERT_EQ(pushed.size(), 2u);
  EXPECT_NE(pushed[0].find("getsdkver_pie"), std::string::npos);
  EXPECT_NE(pushed[1].find("getsdkver_old"), std::string::npos);
}

// Several helpers are checked with the same tool, yet a phone that starts without it receives it a
// single time.
TEST_F(Helpers, AMissingMd5ToolIsPushedOnce) {
  plug(at_level(23));
  open_adb();
  ASSERT_EQ(kl_prepare_for_kslink(), 0);
  const auto pushed = kslink::take_pushed_files();
  EXPECT_EQ(std::count_if(
                pushed.begin(), pushed.end(),
                [](const std::string& p) { return p.find("kslink_md5_pie") != std::string::npos; }),
            1);
}

TEST_F(Helpers, AWatchdogThatNeverComesUpGives104) {
  plug(at_level(23));
  phone_->stand_ins().set_watchdog_never_up(true);
  // Shortens the 1500 ms set by SetUp, which puts that value back before the next test. The 10 s
  // bound below leaves room for the pushes that come before the wait.
  kslink::prepare_timings().watchdog_limit_ms = 400;
  open_adb();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(kl_prepare_for_kslink(), KSLINK_ERROR_CODE_WATCHDOG_DOWN);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  adb_kill_server();
}

TEST_F(Helpers, TheCopyPathQuotesThePhonesFolder) {
  struct Case {
    int busybox;
    const char* copy;
    const char* chmod;
  };
  const Case cases[] = {
      {0, "busybox cp -f '/data/data/com.brevant.kslink/my files'/* /data/local/tmp/",
       "busybox chmod 777 /data/local/tmp/*"},
      {1, "cp -f '/data/data/com.brevant.kslink/my files'/* /data/local/tmp/",
       "chmod 777 /data/local/tmp/*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.busybox);
    plug(at_level(26));
    // Puts the helpers where the app would keep them, as the source of the copy.
    phonesim::write_app_assets(phone_->adbd(), "/data/data/com.brevant.kslink/my files");
    open_adb();
    {
      // The inner block releases adb_copy_mutex before the copy step is called.
      auto& s = kslink::session();
      std::lock_guard<std::mutex> lock(s.adb_copy_mutex);
      // Takes the place of the app's answer: copy flag 1, the case's busybox flag, dex flag 0 and
      // the folder.
      s.adb_copy = {1, c.busybox, 0, "/data/data/com.brevant.kslink/my files"};
    }
    EXPECT_EQ(kl_prepare_for_kslink_adb_copy(), 0);
    EXPECT_TRUE(ran(c.copy));
    EXPECT_TRUE(ran(c.chmod));
    EXPECT_TRUE(kslink::test::eventually(
        [&] { return phonesim::capture_server_running(phone_->adbd()); }, 5000));
    drop_phone();
  }
}

}  // namespace
}  // namespace prepare_test
