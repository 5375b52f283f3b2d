// The HMI bridge against the HMI stand-in as a separate process on one Xvfb: the names of
// events, mappings, window classes and messages agree on both sides.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "host/hmi/hmi_bridge.h"
#include "host/hmi/hmi_names.h"
#include "platform/platform.h"
#include "platform/shared_memory.h"
#include "platform/window_system.h"
#include "tests/e2e/line_process.h"
#include "tests/host/hmi/fake_relay.h"
#include "tests/platform/ipc_test_env.h"
#include "tests/support/xvfb_server.h"

namespace host::hmi {
namespace {

constexpr int kWait = 20000;  // ms: only reached when something is broken
constexpr const char* kPhone = "00:11:22:33:44:55";
constexpr const char* kHeadUnit = "C0:FF:EE:00:00:01";

// Waits until the condition holds, false after the deadline.
template <typename Condition>
bool eventually(Condition condition) {
  // The condition is tested before the clock, so it gets at least one try, and one more after the
  // last sleep.
  const int64_t end = platform::monotonic_ms() + kWait;
  while (!condition()) {
    if (platform::monotonic_ms() > end) return false;
    platform::sleep_ms(1);
  }
  return true;
}

TEST(HmiStandinBridgeTest, BluetoothPlatformAndWindowsMeetTheBridge) {
  kslink::test::IpcTestEnv env;
  kslink::test::XvfbServer xvfb;
  KSLINK_REQUIRE_XVFB(xvfb);
  env.set("DISPLAY", xvfb.display_name());
  env.set("KSLINK_WINDOW", "");
  e2e::LineProcess hmi;
  ASSERT_TRUE(hmi.start(KSLINK_HMI_STANDIN,
                        {"--platform", "grenvil", "--bt-car", kPhone, "--bt-hu", kHeadUnit}));
  ASSERT_TRUE(hmi.wait_line("ready", kWait));
  // Waiting here means the head unit's address is in its mapping before the bridge starts.
  EXPECT_TRUE(hmi.wait_line(std::string("wrote ") + kHeadUnitBtAddressMapping, kWait));

  auto windows = platform::WindowSystem::open_x11(xvfb.display_name());
  ASSERT_NE(windows, nullptr);
  test::FakeRelay relay;
  std::atomic<bool> upgrade{false};
  HmiFrontend frontend;
  frontend.windows = windows.get();
  // Declared after the relay, the flag and the windows it is given, so it is destroyed before them
  // even when an ASSERT leaves the test early.
  auto bridge = std::make_unique<HmiBridge>(relay, upgrade, frontend);
  ASSERT_TRUE(bridge->start());
  EXPECT_TRUE(hmi.wait_line("event QIVLINK_TO_QIVMAIN_HOST_STATUS_REQ", kWait));
  EXPECT_TRUE(hmi.wait_line("signalled Marlo_Link_Response_Grenvil", kWait));
  EXPECT_TRUE(eventually([&] { return bridge->view().platform == "GRENVIL"; }));

  bridge->on_link_state(2, 0);
  bridge->on_phone_bt_address(kPhone);
  bridge->on_link_state(14, 0);
  EXPECT_TRUE(hmi.wait_line("event Marlo_Link_BT_Not_Connect", kWait));
  ASSERT_TRUE(hmi.send("bt-connect"));
  EXPECT_TRUE(hmi.wait_line("event Marlo_Link_Usb_Connect_Event", kWait));
  EXPECT_TRUE(bridge->link_in());
  EXPECT_EQ(bridge->view().car_address, kPhone);
  EXPECT_EQ(bridge->view().head_unit_address, kHeadUnit);

  ASSERT_TRUE(hmi.send("windows"));
  EXPECT_TRUE(hmi.wait_line("window QivMarloHmi shown", kWait));
  bridge->hide_assistant_windows();
  // Asked again because the earlier answer described the window before it was hidden.
  ASSERT_TRUE(hmi.send("windows"));
  EXPECT_TRUE(hmi.wait_line("window QivMarloHmi hidden", kWait));

  bridge->on_link_state(4, 0);
  // One link state 4 has two effects on the HMI side, a window message and an event, and both are
  // awaited.
  EXPECT_TRUE(hmi.wait_line("message 1332 (USB link down) w=0 l=0", kWait));
  EXPECT_TRUE(hmi.wait_line("event Marlo_Link_Usb_DisConnect_Event", kWait));

  ASSERT_TRUE(hmi.send("quit"));
  EXPECT_EQ(hmi.stop(kWait), 0);
  bridge.reset();
  platform::SharedMemory::unlink(kCarBtAddressMapping);
  platform::SharedMemory::unlink(kHeadUnitBtAddressMapping);
}

}  // namespace
}  // namespace host::hmi
