// qivmain as a process: a simulated phone plugged, unplugged and plugged again through the
// phone control, the link and the drawn frames seen on its output, SIGTERM ending it in
// order; a second instance; the upgrade channel's request to leave.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "platform/named_event.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "tests/e2e/line_process.h"
#include "tests/support/eventually.h"
#include "tests/support/private_runtime.h"
#include "tools/phone_control_client.h"
#include "upgrade/src/kslink_upg.h"
#include "upgrade/src/upg_channel.h"

namespace {

namespace fs = std::filesystem;
using kslink::test::eventually;

using e2e::LineProcess;

constexpr int kStartMs = 30000, kLinkMs = 30000, kEndMs = 5000;

class QivmainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace_ = "qivmaine2e" + std::to_string(::getpid());
    setenv("KSLINK_NAMESPACE", namespace_.c_str(), 1);
    setenv("KSLINK_WINDOW", "headless", 1);
    setenv("LP_NUM_THREADS", "0", 1);
    unsetenv("KSLINK_DEBUG");
    // A root of the test's own (other tests clear the mirror folder of theirs), with the
    // drawn bitmaps linked in.
    root_ = runtime_.dir() + "/root";
    fs::create_directories(root_ + "/MarloLink");
    fs::create_directory_symlink(fs::path(KSLINK_BITMAP_ROOT) / "temp", root_ + "/temp");
    for (const char* page : {"startpage.bmp", "warningpage.bmp"}) {
      fs::create_symlink(fs::path(KSLINK_BITMAP_ROOT) / "MarloLink" / page,
                         root_ + "/MarloLink/" + page);
    }
    conf_ = runtime_.dir() + "/kslink.conf";
    // The ADB key pair of the phone's preparation in a folder of the test's own.
    const std::string keys = runtime_.dir() + "/keys";
    fs::create_directories(keys);
    std::ofstream(conf_) << "[libforkslink]\nlogPrint_Flag=0\n[upgrade]\nqivmain_path="
                         << KSLINK_QIVMAIN << "\n[files_path]\nkey_path=" << keys << "\n";
  }
  // The upgrade queues and memory of the test's namespace go with it: left behind, they
  // count against the user's limit of message queues on this machine.
  void TearDown() override { upg::remove_channel_objects(); }
  std::vector<std::string> args(std::vector<std::string> extra = {}) {
    std::vector<std::string> a = {"--config", conf_, "--root", root_};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  int count(LineProcess& p, const std::string& text) {
    int n = 0;
    for (const auto& line : p.lines()) n += line.find(text) != std::string::npos;
    return n;
  }
  bool wait_count(LineProcess& p, const std::string& text, int n, int timeout_ms) {
    return eventually([&] { return count(p, text) >= n; }, timeout_ms);
  }
  // SIGTERM, then the exit status within the given time (-1: killed after it).
  int terminate(LineProcess& p, int64_t* took_ms) {
    const int64_t t0 = platform::monotonic_ms();
    ::kill(p.pid(), SIGTERM);
    const int status = p.stop(kEndMs);
    *took_ms = platform::monotonic_ms() - t0;
    return status;
  }

  kslink::test::PrivateRuntime runtime_;
  std::string namespace_, root_, conf_;
};

TEST_F(QivmainTest, PlugUnplugPlugAgainThenSigterm) {
  // What the HMI waits for: the version published, the start-up done.
  platform::NamedEvent version_ready, initialized;
  ASSERT_TRUE(version_ready.open("MarloLink_Version_Ready"));
  ASSERT_TRUE(initialized.open("MarloLink_Initialize_Success"));
  LineProcess qivmain;
  ASSERT_TRUE(qivmain.start(KSLINK_QIVMAIN, args({"--phone-control"})));
  ASSERT_TRUE(qivmain.wait_line("ready", kStartMs));
  EXPECT_TRUE(version_ready.wait(0));
  EXPECT_TRUE(initialized.wait(0));
  tools::PhoneControlClient control;
  std::string error;
  ASSERT_TRUE(control.connect(platform::runtime_dir() + "/phone-control", &error)) << error;

  EXPECT_EQ(control.request("plug").rfind("ok plugged normal:SIM0000001", 0), 0u);
  ASSERT_TRUE(wait_count(qivmain, "host state 2 CONNECTED", 1, kLinkMs));
  ASSERT_TRUE(wait_count(qivmain, "first frame drawn", 1, kLinkMs));
  EXPECT_EQ(count(qivmain, "host state 11 PHONE_ATTACHED"), 1);
  EXPECT_EQ(count(qivmain, "host state 1 HU_STARTED"), 1);

  EXPECT_EQ(control.request("unplug"), "ok unplugged normal:SIM0000001");
  // The end: the phone gone ("no device", progress code 5), the window hidden.
  ASSERT_TRUE(wait_count(qivmain, "host state 3 PROGRESS (parameter 5)", 1, kLinkMs));
  ASSERT_TRUE(wait_count(qivmain, "host state 7 WINDOW_HIDDEN", 1, kLinkMs));
  EXPECT_EQ(control.request("status"), "ok plugged=0");

  EXPECT_EQ(control.request("plug normal").rfind("ok plugged normal:SIM0000002", 0), 0u);
  ASSERT_TRUE(wait_count(qivmain, "host state 2 CONNECTED", 2, kLinkMs));
  ASSERT_TRUE(wait_count(qivmain, "first frame drawn", 2, kLinkMs));
  EXPECT_EQ(control.request("status"), "ok plugged=1 normal:SIM0000002:accessory");
  EXPECT_EQ(control.request("fly").rfind("error unknown request \"fly\"", 0), 0u);
  EXPECT_EQ(control.request("plug tablet").rfind("error", 0), 0u);

  int64_t took = 0;
  EXPECT_EQ(terminate(qivmain, &took), 0);
  EXPECT_LT(took, kEndMs);
  EXPECT_EQ(count(qivmain, "stopped"), 1);
  EXPECT_FALSE(fs::exists(platform::runtime_dir() + "/phone-control"));
}

TEST_F(QivmainTest, SecondInstanceEndsAtOnceAndTouchesNothing) {
  LineProcess first;
  ASSERT_TRUE(first.start(KSLINK_QIVMAIN, args()));
  ASSERT_TRUE(first.wait_line("ready", kStartMs));
  const fs::path kept = fs::path(root_) / "MarloLink/UserData/mirror/kept";
  std::ofstream(kept) << "x";

  const int64_t t0 = platform::monotonic_ms();
  const int pid = platform::start_process(KSLINK_QIVMAIN, args());
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_TRUE(platform::wait_process(pid, kEndMs, &status));
  EXPECT_LT(platform::monotonic_ms() - t0, kEndMs);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 255);
  EXPECT_TRUE(fs::exists(kept));

  int64_t took = 0;
  EXPECT_EQ(terminate(first, &took), 0);
}

// The upgrade program asks the HMI side to leave: qivmain answers "HMI exit end" and ends
// with 0 by itself (an upgrade program that got no answer would kill it).
TEST_F(QivmainTest, UpgradeExitRequestEndsTheProcessWithZero) {
  LineProcess qivmain;
  ASSERT_TRUE(qivmain.start(KSLINK_QIVMAIN, args()));
  ASSERT_TRUE(qivmain.wait_line("ready", kStartMs));
  static std::mutex mu;
  static std::vector<int> events;
  KslinkUpgCallbackFuncs funcs;
  std::memset(&funcs, 0, sizeof funcs);
  funcs.HandleUpgradeEvent = [](int event, int) {
    std::lock_guard<std::mutex> lock(mu);
    events.push_back(event);
    return 0;
  };
  setenv("KSLINK_CONF", conf_.c_str(), 1);
  ASSERT_EQ(KslinkUpgInitialize(UPG_CHARACTER_UPG, &funcs), 0);
  // The upgrade program's exit request to the HMI side, as its stop of the HMI sends it.
  EXPECT_EQ(
      KslinkUpgMsqMsgSnd(UPG_CHARACTER_UPG, UPG_CHARACTER_HMI, UPG_EVENT_TYPE_HMI_EXIT_BEGIN, 0),
      0);
  EXPECT_EQ(qivmain.stop(kEndMs), 0);
  EXPECT_EQ(count(qivmain, "stopped: the upgrade asked the HMI side to leave"), 1);
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_NE(std::find(events.begin(), events.end(), UPG_EVENT_TYPE_HMI_EXIT_END), events.end());
  }
  KslinkUpgUninitialize(UPG_CHARACTER_UPG);
  unsetenv("KSLINK_CONF");
}

}  // namespace
