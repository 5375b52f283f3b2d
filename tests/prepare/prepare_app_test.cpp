// The companion-app step: choice among the sections, install of the whole APK or of its
// numbered parts joined on the phone, the version check with uninstall and the marker,
// and the failures reported as status 7.
#include "tests/prepare/prepare_fixture.h"

namespace prepare_test {
namespace {

using Apk = PrepareFixture;

struct AppCase {
  const char* name;
  int level;
  int64_t installed;  // 0: not installed
  const char* need2install;
  const char* install_failure;  // the package manager's knob
  int result;
  std::vector<int> statuses;
  int64_t after;  // version installed afterwards (0: none)
  bool marker;    // the version marker was written
  bool pushed;    // anything was pushed
};

TEST_F(Apk, InstallUpdateOrLeaveTheApp) {
  const AppCase cases[] = {
      {"missing, whole APK below 28", 23, 0, "1", "", 0, {5, 6}, 40, false, true},
      {"missing, parts from 28", 30, 0, "1", "", 0, {5, 6}, 40, false, true},
      {"newer on the phone", 30, 41, "1", "", 0, {}, 41, false, false},
      {"older on the phone", 23, 39, "1", "", 0, {5, 6}, 40, true, true},
      {"need2install 0", 30, 0, "0", "", 0, {}, 0, false, false},
      {"phone too old for the app",
       17,
       0,
       "1",
       "",
       KSLINK_ERROR_CODE_OLDER_SDK,
       {5, 7},
       0,
       false,
       true},
      {"install fails",
       30,
       0,
       "1",
       "INSTALL_FAILED_INSUFFICIENT_STORAGE",
       KSLINK_ERROR_USB,
       {5, 7},
       0,
       false,
       true},
  };
  for (const AppCase& c : cases) {
    SCOPED_TRACE(c.name);
    Statuses::get().clear();
    extra_settings = {{"apk_package", std::string("need2install=") + c.need2install + "\n"}};
    plug(at_level(c.level));
    if (c.installed != 0) install_app(c.installed);
    phone_->adbd().set_install_failure(c.install_failure);
    kslink::take_pushed_files();
    open_adb();
    EXPECT_EQ(kl_prepare_companion_app(), c.result);
    EXPECT_EQ(Statuses::get().statuses(), c.statuses);
    EXPECT_EQ(installed_version().value_or(0), c.after);
    EXPECT_EQ(!phone_files("kslink_ver1.0").empty(), c.marker);
    EXPECT_EQ(!kslink::take_pushed_files().empty(), c.pushed);
    // Nothing of the install stays behind on the phone.
    EXPECT_TRUE(phone_files("KSLink").empty());
    drop_phone();
  }
}

TEST_F(Apk, PartsAreJoinedInNumericOrderAndChecked) {
  plug(at_level(30));
  open_adb();
  ASSERT_EQ(kl_prepare_companion_app(), 0);
  const auto pushed = kslink::take_pushed_files();
  EXPECT_EQ(std::count_if(pushed.begin(), pushed.end(),
                          [](const std::string& p) {
                            return p.find("split_apk/KSLinkapk.") != std::string::npos;
                          }),
            12);
  // Part 10 follows part 9 only in numeric order; the package manager checks the joined
  // body against its manifest.
  EXPECT_TRUE(
      ran("ls -1 '/data/local/tmp/KSLinkapk'.*|sort -nk 2 -t.|xargs cat "
          ">'/data/local/tmp/KSLink.apk'"));
  EXPECT_TRUE(ran("rm '/data/local/tmp/KSLinkapk'.*"));
  EXPECT_EQ(installed_version().value_or(0), 40);
  EXPECT_TRUE(phone_files("KSLinkapk").empty());
}

TEST_F(Apk, AWrongChecksumFallsBackToTheMd5ToolAndFails) {
  extra_settings = {{"check_phone_apk", "md5_split_package=00000000000000000000000000000000\n"}};
  plug(at_level(30));
  open_adb();
  EXPECT_EQ(kl_prepare_companion_app(), KSLINK_ERROR_USB);
  EXPECT_TRUE(ran("/data/local/tmp/kslink_md5 'KSLink.apk'"));
  EXPECT_EQ(Statuses::get().statuses(), (std::vector<int>{5, 7}));
  EXPECT_FALSE(installed_version());
}

TEST_F(Apk, ThePackageListIsReadOnlyToChooseAmongSections) {
  // One section: no list before the preparation, the default section's identification.
  plug(at_level(30));
  open_adb();
  ASSERT_EQ(kl_prepare_companion_app(), 0);
  const auto commands = phone_->adbd().shell_commands();
  const auto first_list = std::find(commands.begin(), commands.end(), "pm list packages");
  const auto version = std::find_if(commands.begin(), commands.end(), [](const std::string& c) {
    return c.rfind("dumpsys package", 0) == 0;
  });
  EXPECT_LT(version - commands.begin(), first_list - commands.begin());
  char section[128], identify[128];
  kl_get_chosen_apk(section, sizeof section, identify, sizeof identify);
  EXPECT_STREQ(section, "apk_package");
  EXPECT_STREQ(identify, "aoa_identify");
}

TEST_F(Apk, TheSecondSectionIsChosenByNeed2install) {
  extra_settings = {
      {"accessory_apk", "apk_info=lite;full\n"},
      {"lite", "package=com.brevant.lite\nneed2install=0\naoa_identify=lite_identify\n"},
      {"full", "package=com.brevant.kslink\nneed2install=1\naoa_identify=full_identify\napk_path=" +
                   dir_.file("services/KSLink.apk") + "\n"},
  };
  plug(at_level(23));
  open_adb();
  ASSERT_EQ(kl_prepare_companion_app(), 0);
  char section[128], identify[128];
  kl_get_chosen_apk(section, sizeof section, identify, sizeof identify);
  EXPECT_STREQ(section, "full");
  EXPECT_STREQ(identify, "full_identify");
  EXPECT_EQ(installed_version().value_or(0), 40);
}

}  // namespace
}  // namespace prepare_test
