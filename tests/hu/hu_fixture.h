// The head unit on the headless window system: its own configuration, runtime folder and
// log per test, the mirror window started, and optionally a simulated phone on a virtual
// bus linked through StartHUMain. Timers are shortened; the product's values stay in the
// code.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "frontend/hu/hu_main.h"
#include "frontend/hu/hu_state.h"
#include "libkslink/ks_link.h"
#include "libkslink/ks_link_session.h"
#include "libkslink_utils/src/kslink_util_log.h"
#include "phonesim/phone.h"
#include "platform/message_queue.h"
#include "platform/window_system.h"
#include "tests/support/eventually.h"
#include "usb/virtual_bus.h"

namespace hutest {

using kslink::test::eventually;

// Threads of the head unit still alive: they are named "hu-...".
inline int head_unit_threads() {
  int n = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      n += name.rfind("hu-", 0) == 0;
    }
    closedir(dir);
  }
  return n;
}

// Messages the head unit posted to other windows of this process (the HMI's), and what
// each drawn frame showed of the overlay.
struct Seen {
  std::mutex mu;  // guards the lists
  std::vector<platform::WindowMessage> hmi_messages;
  std::vector<int> overlay_widths;  // the overlay's view width at each drawn frame
};

inline Seen& seen() {
  static Seen* s = new Seen;
  return *s;
}

inline void on_frame_drawn(AmaVideoRender*, int, int, void*) {
  const int width = hu::state().ui.overlay().view_width;
  std::lock_guard<std::mutex> lock(seen().mu);
  seen().overlay_widths.push_back(width);
}

class HuTest : public ::testing::Test {
 protected:
  // Extra configuration lines (a test may set them before SetUp through the constructor).
  std::string extra_conf;

  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("kslink_hu_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_ / "run");
    conf_ = (dir_ / "kslink.conf").string();
    log_ = (dir_ / "kslink.log").string();
    std::ofstream(conf_) << "[global_cfg]\nversion=1.0\ndefault_mirror_mode=1\n" << extra_conf;
    setenv("KSLINK_CONF", conf_.c_str(), 1);
    setenv("KSLINK_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
    setenv("KSLINK_NAMESPACE", ("hu" + std::to_string(::getpid())).c_str(), 1);
    unsetenv("KSLINK_DEBUG");
    setenv("KSLINK_ROOT", KSLINK_TEST_ROOT, 1);  // the generated bitmaps
    setenv("KSLINK_WINDOW", "headless", 1);
    kslink_log_deinit();
    kslink_log_init(log_.c_str(), 255);

    hu::state().reset();
    hu::HuTimings& t = hu::state().timings;
    t.bar_idle_ms = 10000;
    t.bar_idle_close_delay_ms = 5;
    t.button_settle_ms = 10;
    t.press_feedback_ms = 5;
    t.start_page_extra_ms = 50;
    t.unlock_wait_ms = 500;
    t.handle_post_interval_ms = 10;
    t.idle_wait_ms = 5000;
    {
      std::lock_guard<std::mutex> lock(seen().mu);
      seen().hmi_messages.clear();
      seen().overlay_widths.clear();
    }
    hu::HuHooks hooks;
    hooks.foreign_message = [](const platform::WindowMessage& m) {
      std::lock_guard<std::mutex> lock(seen().mu);
      seen().hmi_messages.push_back(m);
    };
    // The phone's app is built in: no preparation over ADB (its own tests cover that).
    hooks.prepare_phone = [](int, int, int) {
      kl_session_reset();
      return 0;
    };
    hu::set_hooks(hooks);
    hu::hu_clear_recorded_notices();
    hu_set_frame_drawn_hook(on_frame_drawn, nullptr);
    ASSERT_EQ(CreareHUWindow(), 1) << log_text();
    ws_ = hu_window_system();
    window_ = hu_mirror_window();
    ASSERT_NE(ws_, nullptr);
    ASSERT_NE(window_, 0u);
  }

  void TearDown() override {
    kl_link_shutdown();
    DestroyHUWindow();
    hu_set_frame_drawn_hook(nullptr, nullptr);
    hu::set_hooks({});
    phone_.reset();
    if (bus_) {
      kl_usb_exit();
      usb::set_default_context(nullptr);
    }
    kslink_log_deinit();
    unlink_queues();
    std::error_code ec;
    if (!HasFailure()) std::filesystem::remove_all(dir_, ec);
  }

  // The upgrade channel's queues outlive the process, as named queues do; each test has a
  // namespace of its own, so they go with it.
  static void unlink_queues() {
    for (const char* queue : {"MSQ_UPG_TO_HU", "MSQ_HMI_TO_HU", "MSQ_HU_TO_UPG", "MSQ_HU_TO_HMI"}) {
      platform::MessageQueue::unlink(queue);
    }
  }

  // A phone that asks for mirroring, linked through StartHUMain: connected, frames drawn
  // and the window shown.
  void link_phone(phonesim::PhoneConfig config = {}) {
    bus_ = usb::VirtualBus::create();
    usb::set_default_context(bus_);
    ASSERT_GE(kl_usb_init(), 0);
    kslink::LinkSession& s = kslink::session();
    s.timings.no_device_check_ms = 50;
    config.request_mirroring = true;
    phone_ = std::make_unique<phonesim::Phone>(bus_, config);
    phone_->plug();
    ASSERT_EQ(StartHUMain(config.vid, config.pid), 1);
    ASSERT_TRUE(hu::hu_wait_notice(6, 0, 20000)) << log_text();
    ASSERT_TRUE(hu::hu_wait_notice(10, 0, 20000)) << log_text();
    ASSERT_TRUE(frames_drawn_beyond(0)) << log_text();
  }

  bool frames_drawn_beyond(uint64_t n, int timeout_ms = 10000) {
    return eventually([&] { return hu::state().frames_drawn.load() > n; }, timeout_ms);
  }

  void post(uint32_t message, uint64_t wparam, int64_t lparam) {
    ASSERT_TRUE(ws_->post_message(window_, message, wparam, lparam));
  }
  void pointer(uint32_t message, int x, int y) { post(message, 0, platform::pointer_lparam(x, y)); }
  // Waits until the window has handled every message posted before this call.
  void sync_window() {
    hu::state().hmi_took_handle = false;
    post(hu::kMsgHandleTaken, 0, 0);
    ASSERT_TRUE(eventually([] { return hu::state().hmi_took_handle.load(); }));
  }

  // Link in, then wait until the start page gave way to the collapsed handle.
  void link_in_to_handle() {
    post(hu::kMsgLinkControl, 4, 0);
    ASSERT_TRUE(eventually([] {
      const hu::Overlay o = hu::state().ui.overlay();
      return !hu::state().ui.start_page_showing() && o.image && o.view_width == hu::kHandleWidth;
    })) << log_text();
  }

  std::vector<platform::WindowMessage> hmi_messages() {
    std::lock_guard<std::mutex> lock(seen().mu);
    return seen().hmi_messages;
  }

  std::string log_text() const {
    std::ifstream in(log_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool log_has(const std::string& needle) const {
    return log_text().find(needle) != std::string::npos;
  }

  std::filesystem::path dir_;
  std::string conf_, log_;
  std::shared_ptr<usb::VirtualBus> bus_;
  std::unique_ptr<phonesim::Phone> phone_;
  platform::WindowSystem* ws_ = nullptr;
  platform::WindowId window_ = 0;
};

}  // namespace hutest
