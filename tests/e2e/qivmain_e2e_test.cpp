// qivmain as a process: a simulated phone plugged, unplugged and plugged again through the
// phone control, the link and the drawn frames seen on its output, SIGTERM ending it in
// order; a second instance; the upgrade channel's request to leave.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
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
#include "platform/shared_memory.h"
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
constexpr const char* kCarAddressMapping = "MAPPING_MARLOLINK_BTADDRESS_20150115";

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
    // Any free port for the assistant server (tests run side by side); its section comes
    // last, so that tests can add to it.
    std::ofstream(conf_) << "[libforkslink]\nlogPrint_Flag=0\n[upgrade]\nqivmain_path="
                         << KSLINK_QIVMAIN << "\n[files_path]\nkey_path=" << keys
                         << "\n[assistant]\nport=0\n";
  }
  // The upgrade queues and memory of the test's namespace go with it: left behind, they
  // count against the user's limit of message queues on this machine.
  void TearDown() override {
    upg::remove_channel_objects();
    platform::SharedMemory::unlink(kCarAddressMapping);
  }
  // The assistant server on that port instead of any free one.
  void set_assistant_port(int port) {
    std::ifstream in(conf_);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    text.replace(text.rfind("port=0"), 6, "port=" + std::to_string(port));
    std::ofstream(conf_, std::ios::trunc) << text;
  }
  // Adds lines to the test's configuration (its [assistant] section).
  void add_config(const std::string& text) { std::ofstream(conf_, std::ios::app) << text; }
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

namespace {

// A field-less assistant frame, written the way every sender writes one.
std::string frame(const std::string& module, const std::string& command) {
  char head[64];
  const size_t total = 24 + module.size() + command.size();
  std::snprintf(head, sizeof head, "A6A600%08zx%02zx", total, module.size());
  std::string text = head + module;
  std::snprintf(head, sizeof head, "%02zx", command.size());
  text += head + command + "00";
  uint16_t crc = 0;
  for (const unsigned char c : text) {
    crc ^= static_cast<uint16_t>(c << 8);
    for (int i = 0; i < 8; ++i) crc = (crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1;
  }
  std::snprintf(head, sizeof head, "%04x", crc);
  return text + head;
}

// A local client of the assistant server on 127.0.0.1.
class Client {
 public:
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connect(int port, const std::string& name) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    timeval tv{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return send(name + std::string(1, '\0'));
  }
  bool send(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // Waits until what arrived holds text; what arrived stays.
  bool wait_for(const std::string& text, int timeout_ms) {
    const int64_t end = platform::monotonic_ms() + timeout_ms;
    while (received_.find(text) == std::string::npos) {
      if (platform::monotonic_ms() >= end) return false;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) received_.append(buf, static_cast<size_t>(n));
      if (n == 0) return false;
    }
    return true;
  }
  const std::string& received() const { return received_; }

 private:
  int fd_ = -1;
  std::string received_;
};

}  // namespace

// The host services in the product: the HMI's Bluetooth connect with the car paired with the
// phone brings the link in once the phone is linked; the assistant clients registered then
// hear CONNECTED, and a frame a client sends reaches the phone and comes back through it.
TEST_F(QivmainTest, AssistantFramesTravelThroughThePhoneOnceTheLinkIsIn) {
  add_config("phone_frame_pause_ms=0\n");
  platform::SharedMemory car;
  ASSERT_NE(car.open(kCarAddressMapping, 50), platform::SharedMemory::kFailed);
  std::memcpy(car.data(), "02:00:00:00:00:01", 17);  // the simulated phone's own address
  platform::NamedEvent link_in;
  ASSERT_TRUE(link_in.open("Marlo_Link_Usb_Connect_Event"));

  LineProcess qivmain;
  ASSERT_TRUE(qivmain.start(KSLINK_QIVMAIN, args({"--phone-control"})));
  ASSERT_TRUE(qivmain.wait_line("ready", kStartMs));
  int port = 0;
  for (const auto& line : qivmain.lines()) {
    const std::string prefix = "assistant server: listening on 127.0.0.1:";
    if (line.rfind(prefix, 0) == 0) port = std::atoi(line.c_str() + prefix.size());
  }
  ASSERT_GT(port, 0);
  ASSERT_TRUE(platform::signal_named_event("QIVMAIN_EVENT_NOTIFY_QIVLINK_BT_CONNECT"));
  tools::PhoneControlClient control;
  std::string error;
  ASSERT_TRUE(control.connect(platform::runtime_dir() + "/phone-control", &error)) << error;
  EXPECT_EQ(control.request("plug").rfind("ok plugged normal:SIM0000001", 0), 0u);
  ASSERT_TRUE(wait_count(qivmain, "host state 14 MIRROR_AVAILABLE", 1, kLinkMs));
  ASSERT_TRUE(link_in.wait(kLinkMs)) << "the link did not come in";

  Client assistant, navi;
  ASSERT_TRUE(assistant.connect(port, "TOVERA_ASSISTANT"));
  EXPECT_TRUE(assistant.wait_for(frame("TOVERA_ASSISTANT", "CONNECTED"), kLinkMs));
  ASSERT_TRUE(navi.connect(port, "android_navi_mx"));
  EXPECT_TRUE(navi.wait_for(frame("android_navi_mx", "CONNECTED"), kLinkMs));
  const std::string ping = frame("android_navi_mx", "PING");
  ASSERT_TRUE(navi.send(ping));
  EXPECT_TRUE(navi.wait_for(ping, kLinkMs)) << "the phone's echo did not come back";
  EXPECT_EQ(assistant.received(), frame("TOVERA_ASSISTANT", "CONNECTED"));

  // The phone gone: the assistant hears DISCONNECT.
  EXPECT_EQ(control.request("unplug"), "ok unplugged normal:SIM0000001");
  EXPECT_TRUE(assistant.wait_for(frame("TOVERA_ASSISTANT", "DISCONNECT"), kLinkMs));
  int64_t took = 0;
  EXPECT_EQ(terminate(qivmain, &took), 0);
}

// The assistant server's port taken by another program: qivmain ends with exit status 1 and
// one line saying which step failed and why.
TEST_F(QivmainTest, AssistantPortTakenEndsTheStartWithOneLine) {
  const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(taken, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&a), &len), 0);
  set_assistant_port(ntohs(a.sin_port));
  std::string command = std::string(KSLINK_QIVMAIN);
  for (const auto& arg : args()) command += " '" + arg + "'";
  FILE* out = ::popen((command + " 2>&1").c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string text;
  char buf[512];
  while (std::fgets(buf, sizeof buf, out) != nullptr) text += buf;
  const int status = ::pclose(out);
  ::close(taken);
  ASSERT_TRUE(WIFEXITED(status)) << text;
  EXPECT_EQ(WEXITSTATUS(status), 1) << text;
  EXPECT_NE(text.find("qivmain: the host services did not start (step 4)"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("\nready\n"), std::string::npos) << text;
}
