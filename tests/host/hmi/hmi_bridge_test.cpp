// The HMI bridge with a fake relay, its real named events and address mappings in the
// test's own namespace, and headless windows playing the HMI's windows.
#include "host/hmi/hmi_bridge.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/hmi/hmi_names.h"
#include "platform/named_event.h"
#include "platform/platform.h"
#include "platform/shared_memory.h"
#include "platform/window_system.h"
#include "tests/host/hmi/fake_relay.h"
#include "tests/platform/ipc_test_env.h"

namespace host::hmi {
namespace {

using test::FakeRelay;
using test::RecordedFrame;

// Drives one real HmiBridge from the sides it serves and checks what comes out. Link states, phone
// addresses and comparison results go in as direct calls on the test's thread, while the HMI's
// part arrives as named events that the bridge's own thread handles. Results are read as relay
// frames, signalled events, window messages and recorded front-end calls. The link comes in when
// USB, the phone side and Bluetooth are up and the addresses match or the phone confirms them;
// engineering mode needs no Bluetooth. Tests consume or clear what setup steps left behind before
// they count anything.
constexpr int kWait = 5000;  // ms: only reached when something is broken
constexpr const char* kPhone = "00:11:22:33:44:55";
constexpr const char* kOtherPhone = "66:77:88:99:AA:BB";
constexpr const char* kHeadUnit = "C0:FF:EE:00:00:01";
// The JSON text of one typed string, the single field expected in LINK_SUCCESS.
constexpr const char* kPyrseField = R"({"D":0,"T":"s","V":"PYRSE"})";

// Every event the host signals; the test holds each open, so that no signal is lost.
constexpr const char* kSignalled[] = {
    kRequestPlatform,  kInitializeSuccess, kHostStatusRequest, kConnectWithoutBt,
    kUsbDisconnect,    kConnecting,        kInitFailure,       kUsbDetach,
    kAppInstalling,    kAppInstalled,      kAppInstallFailed,  kBtNotConnect,
    kDeviceNotCompare, kUsbConnect,        kLaunchOff,         kEngineeringModeOk,
};

class HmiBridgeTest : public ::testing::Test {
 protected:
  HmiBridgeTest() {
    // Opened before the bridge starts, because start() already signals two of these events.
    for (const char* name : kSignalled) EXPECT_TRUE(listeners_[name].open(name)) << name;
    write_version("7.0.1");
    start_bridge();
  }
  ~HmiBridgeTest() override {
    // The bridge goes first, since its callbacks capture this fixture and its thread may still use
    // them. Unlinking then removes the address mappings by name, so that they do not outlast the
    // test.
    bridge_.reset();
    platform::SharedMemory::unlink(kCarBtAddressMapping);
    platform::SharedMemory::unlink(kHeadUnitBtAddressMapping);
  }

  // Also called in the middle of a test to replace the bridge; the caller resets the old one
  // first.
  void start_bridge() {
    HmiFrontend frontend;
    frontend.switch_mirror_mode = [this](int mode) {
      // The bridge may call this from its event thread while the test reads the list, hence the
      // lock.
      std::lock_guard<std::mutex> lock(mu_);
      mirror_modes_.push_back(mode);
      return 0;
    };
    frontend.stop_upgrade_program = [this] {
      std::lock_guard<std::mutex> lock(mu_);
      ++upgrade_stops_;
    };
    frontend.windows = windows_.get();
    // The upgrade flag is shared, not copied: tests set it and the bridge clears it when it stops
    // the upgrade.
    bridge_ = std::make_unique<HmiBridge>(relay_, upgrade_, frontend);
    ASSERT_TRUE(bridge_->start());
    // Once, as its event thread starts.
    ASSERT_TRUE(signalled(kHostStatusRequest));
  }

  void write_version(const std::string& text) {
    const std::filesystem::path path = platform::fixed_path(kVersionFile);
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  void write_mapping(const char* name, const std::string& text) {
    platform::SharedMemory mapping;
    ASSERT_NE(mapping.open(name, kAddressMappingSize), platform::SharedMemory::kFailed);
    // Clearing the whole mapping first keeps the tail of a longer earlier address from surviving.
    // An empty text therefore leaves only zeros, which stands for an unknown address. The text
    // must fit into kAddressMappingSize.
    std::memset(mapping.data(), 0, kAddressMappingSize);
    std::memcpy(mapping.data(), text.data(), text.size());
  }

  // Signals one of the waited events as the HMI does and waits until the bridge acted on it.
  void hmi_event(const char* name) {
    // The count is read before signalling; read afterwards, it could already include this event
    // and the loop would wait until the deadline. Events the bridge ignores are counted too, so
    // this also returns for them. Any other event still pending could end the wait early.
    const uint64_t before = bridge_->events_handled();
    ASSERT_TRUE(platform::signal_named_event(name));
    const int64_t end = platform::monotonic_ms() + kWait;
    while (bridge_->events_handled() == before) {
      ASSERT_LT(platform::monotonic_ms(), end) << name << " not handled";
      std::this_thread::yield();
    }
  }
  // A successful wait consumes the signal, so a second check needs a second signal.
  bool signalled(const char* name) { return listeners_[name].wait(kWait); }
  // Whether it was signalled already (for what must not have been: the step ran on this
  // thread, or the event thread finished it).
  bool signalled_now(const char* name) { return listeners_[name].wait(0); }
  // Removes signals left by setup steps, so that a later signalled_now() reports new ones.
  void drain_signals() {
    for (auto& [name, event] : listeners_) event.try_consume();
  }
  std::vector<int> mirror_modes() {
    std::lock_guard<std::mutex> lock(mu_);
    return mirror_modes_;
  }
  int upgrade_stops() {
    std::lock_guard<std::mutex> lock(mu_);
    return upgrade_stops_;
  }

  // USB link up, the phone's address reported, the phone side ready; Bluetooth not yet.
  void phone_linked(const char* phone_address) {
    bridge_->on_link_state(2, 0);
    bridge_->on_phone_bt_address(phone_address);
    bridge_->on_link_state(14, 0);
  }
  // The whole way in with equal addresses.
  void bring_link_in() {
    write_mapping(kCarBtAddressMapping, kPhone);
    write_mapping(kHeadUnitBtAddressMapping, kHeadUnit);
    phone_linked(kPhone);
    hmi_event(kWaitedEventNames[kBtConnect]);
    ASSERT_TRUE(bridge_->link_in());
    ASSERT_TRUE(signalled(kLaunchOff));
    drain_signals();
    relay_.clear();
  }

  // Declared first, so it is set up before the events and windows below and torn down after them.
  kslink::test::IpcTestEnv env_;
  FakeRelay relay_;
  std::atomic<bool> upgrade_{false};
  // The bridge's own connection to the window system. The HMI's windows live on hmi_, so messages
  // have to cross from one connection to the other as they would between programs.
  std::unique_ptr<platform::WindowSystem> windows_ = platform::WindowSystem::open_headless();
  std::unique_ptr<platform::WindowSystem> hmi_ = platform::WindowSystem::open_headless();
  std::map<std::string, platform::NamedEvent> listeners_;
  std::mutex mu_;  // guards mirror_modes_ and upgrade_stops_
  std::vector<int> mirror_modes_;
  int upgrade_stops_ = 0;
  std::unique_ptr<HmiBridge> bridge_;
};

// Compares direction, module and command; the fields are left to the caller.
bool is_frame(const RecordedFrame& f, bool to_phone, const char* module, const char* command) {
  return f.to_phone == to_phone && f.module == module && f.command == command;
}

TEST_F(HmiBridgeTest, StartAsksForThePlatformAndTheHostStatus) {
  EXPECT_TRUE(signalled(kRequestPlatform));  // the host status request: start_bridge()
  EXPECT_FALSE(signalled_now(kInitializeSuccess));
  // start() alone does not announce success; it takes this separate call.
  bridge_->signal_initialize_success();
  EXPECT_TRUE(signalled(kInitializeSuccess));
  EXPECT_FALSE(bridge_->start()) << "runs already";
  bridge_->stop();
  // Stopping twice must be harmless, and view() must still answer afterwards.
  bridge_->stop();
  EXPECT_EQ(bridge_->view().window_status, kWindowLinkOut);
}

TEST_F(HmiBridgeTest, BluetoothWithEqualAddressesBringsTheLinkInOnce) {
  write_mapping(kCarBtAddressMapping, kPhone);
  write_mapping(kHeadUnitBtAddressMapping, kHeadUnit);
  bridge_->on_link_state(2, 0);
  // on_link_state() works on the calling thread, so the frame can be checked without waiting.
  ASSERT_EQ(relay_.frames().size(), 1u);
  EXPECT_TRUE(is_frame(relay_.frames()[0], true, "QIVMAIN", "BTADDRESS"));
  EXPECT_TRUE(relay_.frames()[0].fields.empty());
  EXPECT_EQ(bridge_->link_state(), 2);

  bridge_->on_phone_bt_address(kPhone);
  EXPECT_TRUE(signalled_now(kBtNotConnect)) << "USB up, Bluetooth not connected";
  bridge_->on_link_state(14, 0);
  // The check before consumed the first signal, so this one proves that state 14 ran the check
  // again and still found Bluetooth missing.
  EXPECT_TRUE(signalled_now(kBtNotConnect));
  relay_.clear();

  // Bluetooth is the last missing condition: the car mapping and the phone's report both hold
  // 00:11:22:33:44:55, so no comparison by the phone is needed.
  hmi_event(kWaitedEventNames[kBtConnect]);
  ASSERT_TRUE(signalled(kUsbConnect));
  EXPECT_TRUE(signalled(kLaunchOff));
  // Both frames went out before the events.
  const auto frames = relay_.frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_TRUE(is_frame(frames[0], true, "TOVERA_ASSISTANT", "HUINFO"));
  ASSERT_EQ(frames[0].fields.size(), 1u);
  // The x delimiter is needed because the text itself contains a parenthesis followed by a quote,
  // which would end a plain raw string. The type says that the one field is a tuple of five
  // strings.
  EXPECT_NE(frames[0].fields[0].find(R"x("T":"(sssss)")x"), std::string::npos);
  EXPECT_NE(frames[0].fields[0].find("BT@C0:FF:EE:00:00:01"), std::string::npos);
  EXPECT_TRUE(is_frame(frames[1], true, "QIVMAIN", "LINK_SUCCESS"));
  EXPECT_EQ(frames[1].fields, std::vector<std::string>{kPyrseField});
  const HmiLinkView view = bridge_->view();
  EXPECT_TRUE(view.link_in && view.bt_connected);
  EXPECT_EQ(view.car_address, kPhone);
  EXPECT_EQ(view.head_unit_address, kHeadUnit);

  // Every later check finds the link in and does nothing.
  bridge_->on_link_state(14, 0);
  bridge_->on_phone_bt_address(kPhone);
  bridge_->on_phone_compare_ok();
  hmi_event(kWaitedEventNames[kBtConnect]);  // connected already: ignored
  // Still the two frames from the link-in: four further triggers added none.
  EXPECT_EQ(relay_.frames().size(), 2u);
  EXPECT_FALSE(signalled_now(kUsbConnect));
}

// The car knows 66:77:88:99:AA:BB while the phone reports 00:11:22:33:44:55, so the bridge cannot
// decide alone. It sends the phone the head unit's address, not the car's, and waits for the
// verdict.
TEST_F(HmiBridgeTest, DifferentAddressesAreComparedByThePhone) {
  write_mapping(kCarBtAddressMapping, kOtherPhone);
  write_mapping(kHeadUnitBtAddressMapping, kHeadUnit);
  phone_linked(kPhone);
  relay_.clear();
  hmi_event(kWaitedEventNames[kBtConnect]);
  auto frames = relay_.frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(is_frame(frames[0], true, "QIVMAIN", "CARBTADDRESS"));
  EXPECT_EQ(frames[0].fields,
            std::vector<std::string>{R"({"D":0,"T":"s","V":"C0:FF:EE:00:00:01"})"});
  EXPECT_FALSE(bridge_->link_in());

  // The phone denies it, then confirms it.
  bridge_->on_phone_compare_error();
  EXPECT_TRUE(signalled_now(kDeviceNotCompare));
  EXPECT_FALSE(bridge_->link_in());
  bridge_->on_phone_compare_ok();
  EXPECT_TRUE(bridge_->link_in());
  EXPECT_EQ(relay_.frames("HUINFO").size(), 1u);
  EXPECT_EQ(relay_.frames("LINK_SUCCESS").size(), 1u);
  EXPECT_TRUE(signalled_now(kUsbConnect));
  EXPECT_TRUE(signalled_now(kLaunchOff));
}

// Without the head unit's own address the phone cannot compare: the pairing fails. An
// address the phone has not reported yet never matches an empty car address.
TEST_F(HmiBridgeTest, UnknownAddressesNeverBringTheLinkIn) {
  struct Case {
    const char* name;
    const char* car;
    const char* head_unit;
    const char* phone;             // null: not reported
    const char* expected_command;  // null: "Marlo_Link_Device_Not_Compare"
  } cases[] = {
      {"no head-unit address", kOtherPhone, "", kPhone, nullptr},
      {"nothing known", "", "", nullptr, nullptr},
      {"phone not reported, car unknown", "", kHeadUnit, nullptr, "CARBTADDRESS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new bridge for each case, so that no phone address or Bluetooth state carries over from
    // the one before; the mappings are simply overwritten.
    bridge_.reset();
    relay_.clear();
    start_bridge();
    drain_signals();
    write_mapping(kCarBtAddressMapping, c.car);
    write_mapping(kHeadUnitBtAddressMapping, c.head_unit);
    bridge_->on_link_state(2, 0);
    if (c.phone != nullptr) bridge_->on_phone_bt_address(c.phone);
    bridge_->on_link_state(14, 0);
    // Drops the address request sent for state 2, leaving what the Bluetooth event causes.
    relay_.clear();
    hmi_event(kWaitedEventNames[kBtConnect]);
    EXPECT_FALSE(bridge_->link_in());
    const auto frames = relay_.frames();
    // Without a head-unit address there is nothing to send to the phone, so the failure is
    // signalled and no frame goes out. In the third case the car and phone addresses are both
    // empty, yet the phone is asked instead of the two counting as equal.
    if (c.expected_command == nullptr) {
      EXPECT_TRUE(signalled(kDeviceNotCompare));
      EXPECT_TRUE(frames.empty());
    } else {
      ASSERT_EQ(frames.size(), 1u);
      EXPECT_EQ(frames[0].command, c.expected_command);
    }
  }
}

// No address mapping is written here, so the link can come in through engineering mode alone. Two
// windows tell the messages apart: the mirror window gets the link control message, the other one
// the closing message.
TEST_F(HmiBridgeTest, EngineeringModeLinksWithoutBluetoothAndIgnoresIt) {
  const platform::WindowId mirror = hmi_->create_window(kMirrorClass, kMirrorTitle, 0, 0, 800, 480);
  const platform::WindowId hmi_window = hmi_->create_window("QivMarloMain", "Main", 0, 0, 10, 10);
  ASSERT_TRUE(mirror != 0 && hmi_window != 0);
  hmi_event(kWaitedEventNames[kEngineeringMode]);
  EXPECT_TRUE(signalled(kEngineeringModeOk));
  EXPECT_TRUE(bridge_->engineering_mode());

  // The second round shows that the mode outlasts the loss of the USB link: no new engineering
  // event is sent.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first link" : "after the USB link went down");
    relay_.clear();
    bridge_->on_link_state(2, 0);
    bridge_->on_link_state(14, 0);
    EXPECT_TRUE(bridge_->link_in());
    EXPECT_EQ(relay_.frames("LINK_SUCCESS").size(), 1u);
    EXPECT_TRUE(signalled_now(kUsbConnect));
    platform::WindowMessage m;
    ASSERT_TRUE(hmi_->get_message(&m, kWait));
    EXPECT_EQ(m.window, mirror);
    EXPECT_EQ(m.message, kMsgLinkControl);
    EXPECT_EQ(m.wparam, 4u);
    EXPECT_EQ(m.lparam, 0);

    hmi_event(kWaitedEventNames[kBtConnect]);
    hmi_event(kWaitedEventNames[kBtDisconnect]);
    // Both events were handled, yet neither changed the recorded Bluetooth state.
    EXPECT_FALSE(bridge_->view().bt_connected);
    EXPECT_TRUE(bridge_->link_in()) << "Bluetooth is ignored";
    EXPECT_FALSE(signalled_now(kConnectWithoutBt));

    // The USB link goes: the HMI hears it, the link is out (and comes in again next round).
    bridge_->on_link_state(4, 0);
    EXPECT_TRUE(signalled_now(kUsbDisconnect));
    ASSERT_TRUE(hmi_->get_message(&m, kWait));
    EXPECT_EQ(m.window, hmi_window);
    EXPECT_EQ(m.message, kMsgLinkClosed);
    EXPECT_FALSE(bridge_->link_in());
    // Unlike after a normal link-in, relay clients are sent no DISCONNECT here.
    EXPECT_TRUE(relay_.frames("DISCONNECT").empty());
  }
}

// Link states and the events they signal, in one run: the first failure is kept quiet
// (again after an installation failed), a detach is told only without a phone attached.
TEST_F(HmiBridgeTest, LinkStatesSignalTheirEvents) {
  struct Step {
    const char* name;
    int state;
    std::set<std::string> expected;
  } steps[] = {
      {"connecting", 1, {kConnecting}},
      {"first failure", 3, {kUsbDetach}},
      {"second failure", 3, {kInitFailure, kUsbDetach}},
      {"installing", 8, {kAppInstalling}},
      {"installed", 9, {kAppInstalled}},
      {"installation failed", 10, {kAppInstallFailed}},
      {"first failure again", 3, {kUsbDetach}},
      {"phone attached", 11, {}},
      {"failure with a phone attached", 3, {kInitFailure}},
      {"phone detached after a failure", 12, {kUsbDetach}},
      {"disconnected", 4, {kUsbDetach}},
      {"phone attached", 11, {}},
      {"disconnected with a phone attached", 4, {}},
      {"mirror states", 5, {}},
      {"state 13", 13, {}},
      {"phone side gone", 15, {}},
      {"state 16", 16, {}},
      {"state 0", 0, {}},
      {"connecting, phone detached", 1, {kConnecting}},
      {"detached while connecting", 12, {}},
  };
  drain_signals();
  // The steps share one bridge and build on each other, so their order matters. State 11 marks a
  // phone as attached: the failure after it signals no detach, which follows with state 12. State
  // 10 makes the next failure quiet again.
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    bridge_->on_link_state(step.state, 0);
    // Checks all the names at each step, which catches unexpected signals and also consumes the
    // expected ones before the next step.
    for (const char* name : kSignalled) {
      EXPECT_EQ(signalled_now(name), step.expected.count(name) == 1) << name;
    }
  }
  // Equal to the number of state 4 steps in the table.
  EXPECT_EQ(relay_.data_event_resets(), 2);
}

TEST_F(HmiBridgeTest, GrenvilThenLinkInStillSendsPyrse) {
  // The HMI's answer changes the platform in the view, but linking in sets it back to PYRSE.
  hmi_event(kWaitedEventNames[kResponseGrenvil]);
  EXPECT_EQ(bridge_->view().platform, "GRENVIL");
  bring_link_in();
  EXPECT_EQ(bridge_->view().platform, "PYRSE");

  // The assistant's start sends it too, with "Marlo_Link_Usb_Connect_Event".
  hmi_event(kWaitedEventNames[kResponseGrenvil]);
  hmi_event(kWaitedEventNames[kAssistRunning]);
  // bring_link_in() cleared the recorded frames, so this one comes from the assistant's start.
  const auto frames = relay_.frames("LINK_SUCCESS");
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].fields, std::vector<std::string>{kPyrseField});
  EXPECT_TRUE(signalled(kUsbConnect));
}

TEST_F(HmiBridgeTest, UsbLinkDownWhileInTellsClientsAndHmiWindows) {
  const platform::WindowId prefixed = hmi_->create_window("QivMarloMain", "Main", 0, 0, 10, 10);
  const platform::WindowId message = hmi_->create_window(kHmiMessageClass, "M", 0, 0, 10, 10);
  // This window and the next must not be reached. The next has a matching title but another class,
  // which shows that the class decides.
  ASSERT_NE(hmi_->create_window(kMirrorClass, kMirrorTitle, 0, 0, 10, 10), 0u);
  ASSERT_NE(hmi_->create_window("KslinkOther", "QivMarloOther", 0, 0, 10, 10), 0u);
  bring_link_in();
  // Set after the link is in, because a connection during an upgrade does not update the link
  // state.
  upgrade_ = true;

  bridge_->on_link_state(4, 0);
  EXPECT_FALSE(bridge_->link_in());
  const auto frames = relay_.frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(is_frame(frames[0], false, "TOVERA_ASSISTANT", "DISCONNECT"));
  EXPECT_TRUE(signalled_now(kUsbDisconnect));
  EXPECT_EQ(upgrade_stops(), 1);
  EXPECT_FALSE(upgrade_);
  EXPECT_EQ(relay_.data_event_resets(), 1);
  EXPECT_EQ(bridge_->view().car_address, "");
  std::set<platform::WindowId> reached;
  platform::WindowMessage m;
  // The two windows may be served in either order, so they are collected in a set; the loop ends
  // early if a message fails to arrive.
  while (reached.size() < 2 && hmi_->get_message(&m, kWait)) {
    EXPECT_EQ(m.message, kMsgLinkClosed);
    EXPECT_EQ(m.wparam, 0u);
    EXPECT_EQ(m.lparam, 0);
    reached.insert(m.window);
  }
  EXPECT_EQ(reached, (std::set<platform::WindowId>{prefixed, message}));
  // A short wait is enough to look for a surplus message, and it is spent in full on each good
  // run.
  EXPECT_FALSE(hmi_->get_message(&m, 50)) << "message " << m.message << " to " << m.window;

  // Down again while out: nothing more for the clients or the HMI.
  bridge_->on_usb_link(1);
  EXPECT_EQ(relay_.frames().size(), 1u);
  EXPECT_FALSE(signalled_now(kUsbDisconnect));
  EXPECT_EQ(upgrade_stops(), 1);

  // A connection during an upgrade leaves the link state as it was, but asks the address.
  upgrade_ = true;
  bridge_->on_link_state(2, 0);
  EXPECT_EQ(bridge_->link_state(), 4);
  EXPECT_EQ(relay_.frames("BTADDRESS").size(), 1u);
}

// The phone unplugged ends the link as a failure (state 3), not a disconnection: clients
// that heard CONNECTED hear DISCONNECT once; a failure while out tells them nothing.
TEST_F(HmiBridgeTest, LinkFailureWhileInTellsTheClientsOnce) {
  bring_link_in();
  // Taken as a baseline, so that exactly one more frame is expected for the failure and none for
  // its repetition.
  const size_t before = relay_.frames().size();
  bridge_->on_link_state(3, 5);
  EXPECT_FALSE(bridge_->link_in());
  const auto frames = relay_.frames();
  ASSERT_EQ(frames.size(), before + 1);
  EXPECT_TRUE(is_frame(frames.back(), false, "TOVERA_ASSISTANT", "DISCONNECT"));
  bridge_->on_link_state(3, 5);
  EXPECT_EQ(relay_.frames().size(), before + 1);
}

TEST_F(HmiBridgeTest, BluetoothLostWhileInTurnsMirroringOff) {
  bring_link_in();
  hmi_event(kWaitedEventNames[kBtDisconnect]);
  EXPECT_TRUE(signalled(kConnectWithoutBt));
  // Losing Bluetooth requests mode 1 once; the mirror run event in another test requests mode 0.
  EXPECT_EQ(mirror_modes(), std::vector<int>{1});
  EXPECT_FALSE(bridge_->link_in());
  hmi_event(kWaitedEventNames[kBtDisconnect]);  // not connected: ignored
  EXPECT_EQ(mirror_modes(), std::vector<int>{1});

  // Bluetooth back: the link comes in again.
  hmi_event(kWaitedEventNames[kBtConnect]);
  EXPECT_TRUE(bridge_->link_in());
  EXPECT_EQ(relay_.frames("HUINFO").size(), 1u);
}

TEST_F(HmiBridgeTest, MirrorRunFollowsTheWindowStatus) {
  // The window is not linked in yet, so the request is answered with an error to the clients and
  // no mode switch.
  hmi_event(kWaitedEventNames[kMirrorAppRun]);
  auto frames = relay_.frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(is_frame(frames[0], false, "TOVERA_ASSISTANT", "MIRROR_RUN_ERROR"));
  hmi_event(kWaitedEventNames[kWindowLinkInEvent]);
  EXPECT_EQ(bridge_->window_status(), kWindowLinkIn);
  hmi_event(kWaitedEventNames[kMirrorAppRun]);
  EXPECT_EQ(mirror_modes(), std::vector<int>{0});
  hmi_event(kWaitedEventNames[kWindowLinkOutEvent]);
  EXPECT_EQ(bridge_->window_status(), kWindowLinkOut);
  bridge_->set_window_status(kWindowLinkIn);  // the relay's engineering request
  EXPECT_EQ(bridge_->window_status(), kWindowLinkIn);
  // An unknown status is ignored and the previous one stays.
  bridge_->set_window_status(3);
  EXPECT_EQ(bridge_->window_status(), kWindowLinkIn);
  // Still only the earlier error: the accepted mirror run sent no frame.
  EXPECT_EQ(relay_.frames().size(), 1u);
}

TEST_F(HmiBridgeTest, AssistantWindowsAreHiddenAndShown) {
  struct Window {
    const char* class_name;
    bool hidden;
  } windows[] = {{"QivMarloMain", true},
                 {"QIVMARLOASSISTANT", true},
                 {"QIVMARLOMESSAGE", true},
                 {"KslinkOther", false},
                 {"qivmarlo", false}};
  std::vector<platform::WindowId> ids;
  for (const Window& w : windows) {
    ids.push_back(hmi_->create_window(w.class_name, w.class_name, 0, 0, 10, 10));
    ASSERT_NE(ids.back(), 0u);
    // All are made visible first, so that a hidden window can only result from the call under
    // test.
    hmi_->show(ids.back(), true);
  }
  bridge_->hide_assistant_windows();
  for (size_t i = 0; i < ids.size(); ++i) {
    // The class prefix is matched by case: QivMarlo and QIVMARLO are hidden, while qivmarlo stays
    // visible.
    EXPECT_EQ(hmi_->is_visible(ids[i]), !windows[i].hidden) << windows[i].class_name;
  }
  bridge_->show_assistant_window();
  // Showing brings back the assistant's own window, not everything that was hidden.
  EXPECT_TRUE(hmi_->is_visible(ids[1]));
  EXPECT_FALSE(hmi_->is_visible(ids[0]));
}

// The check runs on the event thread, the front end's thread and the dispatcher at once:
// however they meet, the link comes in once per link-in.
TEST_F(HmiBridgeTest, ConcurrentChecksBringTheLinkInOnce) {
  constexpr int kRounds = 20;
  constexpr int kThreads = 6;
  write_mapping(kCarBtAddressMapping, kPhone);
  write_mapping(kHeadUnitBtAddressMapping, kHeadUnit);
  // USB and Bluetooth are up before the rounds begin; what the threads report supplies the rest.
  bridge_->on_link_state(2, 0);
  hmi_event(kWaitedEventNames[kBtConnect]);
  for (int round = 0; round < kRounds; ++round) {
    relay_.clear();
    // One place more than the threads, for this thread: with 7 arrivals needed, none of the 6
    // starts before all exist.
    std::latch go(kThreads + 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The index is captured by value because the loop changes it while threads may already run.
      threads.emplace_back([&, t] {
        go.arrive_and_wait();
        // Six threads over three triggers give two of each, so equal and different triggers both
        // compete.
        switch (t % 3) {
          case 0:
            bridge_->on_phone_compare_ok();
            break;
          case 1:
            bridge_->on_phone_bt_address(kPhone);
            break;
          default:
            bridge_->on_link_state(14, 0);
            break;
        }
      });
    }
    go.arrive_and_wait();
    // Joined before the assertions, because a failing ASSERT returns and destroying a joinable
    // thread ends the program.
    for (std::thread& t : threads) t.join();
    ASSERT_TRUE(bridge_->link_in());
    ASSERT_EQ(relay_.frames("HUINFO").size(), 1u) << "round " << round;
    ASSERT_EQ(relay_.frames("LINK_SUCCESS").size(), 1u) << "round " << round;
    // Out again for the next round.
    bridge_->on_usb_link(1);
    // USB up again does not bring the link in by itself. Bluetooth stays connected through this,
    // so the next round needs no new event for it.
    bridge_->on_usb_link(0);
    ASSERT_FALSE(bridge_->link_in());
  }
}

}  // namespace
}  // namespace host::hmi
