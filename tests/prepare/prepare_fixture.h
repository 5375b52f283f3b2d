// A simulated phone on a virtual bus, the head unit's stand-in files (a small app) in a
// folder of the test's own with the settings that go with them, a shared ADB key and
// shortened timers: for the companion-app step, the helper pipeline and whole sessions.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "libaoa/usb_aoa.h"
#include "libaoa/usb_aoa_adb.h"
#include "libaoa/usb_aoa_adb_keys.h"
#include "libaoa/usb_aoa_state.h"
#include "libkslink/ks_link.h"
#include "libkslink/ks_link_prepare.h"
#include "libkslink/ks_link_session.h"
#include "phonesim/phone.h"
#include "phonesim/standin_files.h"
#include "tests/adb/adb_host_fixture.h"
#include "tests/support/eventually.h"
#include "tests/support/small_stand_ins.h"
#include "tests/utils/temp_dir.h"
#include "usb/virtual_bus.h"

namespace prepare_test {

// Statuses the link reported, in order.
struct Statuses {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<int, int>> list;
  std::vector<int> clears;
  static Statuses& get() {
    static Statuses s;
    return s;
  }
  static void on_status(int status, int detail) {
    std::lock_guard<std::mutex> lock(get().mu);
    get().list.emplace_back(status, detail);
    get().cv.notify_all();
  }
  static void on_clear(int exit_type) {
    std::lock_guard<std::mutex> lock(get().mu);
    get().clears.push_back(exit_type);
    get().cv.notify_all();
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mu);
    list.clear();
    clears.clear();
  }
  std::vector<int> statuses() {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<int> out;
    for (const auto& s : list) out.push_back(s.first);
    return out;
  }
  int count(int status) {
    const auto all = statuses();
    return static_cast<int>(std::count(all.begin(), all.end(), status));
  }
  bool wait(int status, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
      return std::any_of(list.begin(), list.end(), [&](auto& s) { return s.first == status; });
    });
  }
  bool wait_clear(int timeout_ms) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                       [&] { return !clears.empty(); });
  }
};

class PrepareFixture : public ::testing::Test {
 protected:
  // Settings added to those of the stand-ins, by section.
  std::vector<std::pair<std::string, std::string>> extra_settings;

  void SetUp() override {
    adb::reset();
    ASSERT_TRUE(adb_test::SharedKeys::get().key);
    adb_set_key_dir(adb_test::SharedKeys::get().dir.path().c_str());
    adb::set_options(adb_test::quick_options());
    kslink::PrepareTimings& t = kslink::prepare_timings();
    t.watchdog_limit_ms = 1500;
    t.watchdog_wait_ms = 100;
    t.stop_check_ms = 10;
    t.server_wait_ms = 20;
    t.adb_limit_ms = 20000;
    t.capture_screen_timeout_ms = 60000;
    kslink::session().timings.no_device_check_ms = 10;
    stand_ins_ =
        phonesim::write_stand_in_files(dir_.file("services"), kslink::test::small_stand_ins());
    Statuses::get().clear();
    kl_set_connect_status_cbk(Statuses::on_status);
    kl_set_clear_source_cbk(Statuses::on_clear);
    kl_provision_reset();
    kslink::take_pushed_files();
    kslink::take_prepare_steps();
  }

  void TearDown() override {
    kl_stop_adb_thread();
    kl_link_shutdown();
    adb::reset();
    aoa::layer().reset();
    phone_.reset();
    usb::set_default_context(nullptr);
    kl_set_connect_status_cbk(nullptr);
    kl_set_clear_source_cbk(nullptr);
  }

  // Writes the configuration (the stand-ins' settings and extra_settings) and names it.
  void write_config() {
    std::string text = "[libforkslink]\nlog_path=" + dir_.file("kslink.log") +
                       "\nlogPrint_Flag=1\n" + stand_ins_.config +
                       "[files_path]\ntmp_path=" + dir_.path() + "\n";
    for (const auto& [section, lines] : extra_settings) {
      const std::string header = "[" + section + "]\n";
      const size_t at = text.find(header);
      if (at == std::string::npos) {
        text += header + lines;
      } else {
        text.insert(at + header.size(), lines);
      }
    }
    kslink::test::write_file(dir_.file("kslink.conf"), text);
    setenv("KSLINK_CONF", dir_.file("kslink.conf").c_str(), 1);
  }

  // Plugs a phone of this SDK level (normal mode) on a bus of the test's own.
  void plug(phonesim::PhoneConfig config = {}) {
    write_config();
    aoa::layer().reset();  // no context of an earlier phone stays
    bus_ = usb::VirtualBus::create();
    usb::set_default_context(bus_);
    phone_ = std::make_unique<phonesim::Phone>(bus_, config);
    phone_->stand_ins().set_watchdog_period_ms(10);
    phone_->plug();
    ASSERT_TRUE(phone_->wait_state(phonesim::PhoneState::kNormal, 5000));
    ASSERT_EQ(kl_usb_init(), 0);
    ASSERT_TRUE(kslink::test::eventually([] { return kl_get_device_num() > 0; }, 5000));
  }

 public:
  static phonesim::PhoneConfig at_level(int level) {
    phonesim::PhoneConfig c;
    c.adbd.sdk_level = level;
    c.app_installed = false;
    return c;
  }

 protected:
  // Opens the phone (normal mode) for ADB and starts the host.
  void open_adb() {
    ASSERT_GE(if_usb_get_aoa_phone_list(nullptr), 1);
    ASSERT_EQ(if_usb_open_phone_with_adb(0), 1);
    ASSERT_EQ(adb_start_server(), 0);
  }

  void install_app(int64_t version_code, int min_sdk = 19, int capture_mode = 0) {
    phonesim::PackageManifest m = phonesim::StandInOptions::default_app();
    m.version_code = version_code;
    m.min_sdk = min_sdk;
    m.capture_mode = capture_mode;
    ASSERT_EQ(phone_->adbd().install_apk(phonesim::make_stand_in_apk(m, 1000), true), "Success");
  }

  std::optional<int64_t> installed_version(const std::string& package = "com.brevant.kslink") {
    const auto p = phone_->adbd().packages().find(package);
    if (!p) return std::nullopt;
    return p->manifest.version_code;
  }

  std::vector<std::string> phone_files(const std::string& prefix) {
    std::vector<phonesim::adbd::DirEntry> entries;
    phone_->adbd().fs().list("/data/local/tmp", &entries);
    std::vector<std::string> out;
    for (const auto& e : entries) {
      if (e.name.rfind(prefix, 0) == 0) out.push_back(e.name);
    }
    return out;
  }

  // Takes the phone away with the ADB host and the accessory layer, for the next case of a
  // table.
  void drop_phone() {
    adb::reset();
    adb_set_key_dir(adb_test::SharedKeys::get().dir.path().c_str());
    aoa::layer().reset();
    phone_.reset();
  }

  // Threads of this process (the test's own, the phone's and the link's).
  static int process_threads() {
    int n = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
      while (const dirent* e = readdir(dir)) n += e->d_name[0] != '.';
      closedir(dir);
    }
    return n;
  }

  bool ran(const std::string& command_part) {
    for (const auto& c : phone_->adbd().shell_commands()) {
      if (c.find(command_part) != std::string::npos) return true;
    }
    return false;
  }

  kslink::test::TempDir dir_;
  phonesim::StandInSet stand_ins_;
  std::shared_ptr<usb::VirtualBus> bus_;
  std::unique_ptr<phonesim::Phone> phone_;
};

}  // namespace prepare_test
