// The HMI event bridge: the host's view of the link, kept from the front end's link
// states, the USB link, the HMI's named events and the phone's answers, and told to the
// HMI as named events and window messages (the names are in hmi_names.h).
//
// Threads, and who owns each:
//   event thread   started by start(), stopped and joined by stop() (its stop event); waits
//                  on the 13 waited events and acts on each. The only writer of the
//                  Bluetooth-connected and engineering-mode flags and of the platform name
//                  from the HMI's answers.
// Callers that run on threads of others (never started or joined here):
//   the front end's thread   on_link_state (and through it the USB link's up and down);
//   the frame layer           on_usb_link;
//   the relay's dispatcher    the phone's answers (on_phone_*);
//   the relay's client and engineering threads  window_status, set_window_status and the
//                             window operations;
//   the upgrade handler       writes the upgrade-in-progress flag (owned by qivmain).
//
// Lock:
//   mu_   the link-in check and every change of the link view as one step: usb_link_,
//         phone_side_, bt_connected_, usb_attached_, first_failure_ and the four texts
//         (platform name, car, head-unit and phone addresses); link_state_, link_in_ and
//         engineering_ are written only under it. So two link-in checks at once bring the
//         link in once.
// link_state_, link_in_, engineering_ and window_status_ are atomics that the relay reads
// without the lock. What a step does outside the view (signals, frames through the relay,
// window operations, the front end's mirror mode, the upgrade program's stop) is decided
// under the lock and done after it is released, in order, on the calling thread.
// The kept-open events are opened by init() (the engineering one by the event thread when
// first signalled) and closed when the bridge is destroyed; setting one is safe from any
// thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "host/assistant/assistant_ports.h"
#include "host/hmi/hmi_names.h"
#include "host/hmi/hmi_windows.h"
#include "platform/named_event.h"
#include "platform/platform.h"
#include "platform/window_system.h"

namespace host::hmi {

// What the bridge calls outside itself; an empty function is skipped with a log line.
struct HmiFrontend {
  // The front end's mirror mode (KS_switch_mirror_mode): 0 mirroring on, 1 off.
  std::function<int(int mode)> switch_mirror_mode;
  // Stops the upgrade program (the upgrade channel's process stop, HMI to upgrade program).
  // It may wait for the program's answer; it runs on the thread that reported the USB
  // link down, with no lock held.
  std::function<void()> stop_upgrade_program;
  // The HMI's windows; null: the bridge opens the one the environment chooses
  // (platform::WindowSystem::open()) when it is built, and keeps it. Must outlive the
  // bridge.
  platform::WindowSystem* windows = nullptr;
};

// A copy of the link view, for logs and tests.
struct HmiLinkView {
  int link_state = 0;
  bool usb_link = false;
  bool phone_side = false;
  bool bt_connected = false;
  bool link_in = false;
  bool engineering = false;
  bool usb_attached = false;
  bool first_failure = false;
  int window_status = kWindowLinkOut;
  std::string platform;
  std::string car_address;
  std::string head_unit_address;
  std::string phone_address;
};

class HmiBridge final : public HmiBridgePort {
 public:
  // relay is used once the bridge runs; upgrade_in_progress is shared with the upgrade
  // handler. Both must outlive the bridge.
  HmiBridge(AssistantRelayPort& relay, std::atomic<bool>& upgrade_in_progress,
            HmiFrontend frontend);
  ~HmiBridge() override;  // stop(); closes the events
  HmiBridge(const HmiBridge&) = delete;
  HmiBridge& operator=(const HmiBridge&) = delete;

  // Creates the 13 waited events, signals "Marlo_Link_Request_Platform", and opens the
  // three send events kept open ("Marlo_Link_Connect_Without_BT",
  // "Marlo_Link_Usb_DisConnect_Event", "MarloLink_Initialize_Success"). false (logged)
  // when an event cannot be opened. Once; a second call returns the first one's result.
  bool init();
  // Starts the event thread, after init() when that was not called yet; it signals
  // "QIVLINK_TO_QIVMAIN_HOST_STATUS_REQ" first. false when init() fails or it runs already.
  bool start();
  // Wakes the event thread and joins it. May be called twice.
  void stop();
  // Sets "MarloLink_Initialize_Success" (the start-up succeeded).
  void signal_initialize_success();

  // The link event callback: a link state from 1 to 15 and its parameter; other states
  // are ignored.
  void on_link_state(int state, int parameter);
  // The USB link callback: 0 the USB link came up, 1 it went down; other values ignored.
  void on_usb_link(int up_or_down);

  HmiLinkView view() const;
  // How many waited events the event thread has acted on so far.
  uint64_t events_handled() const { return events_handled_; }

  // HmiBridgePort.
  int link_state() const override { return link_state_; }
  bool link_in() const override { return link_in_; }
  bool engineering_mode() const override { return engineering_; }
  int window_status() const override { return window_status_; }
  void set_window_status(int status) override;
  void hide_assistant_windows() override;
  void show_assistant_window() override;
  void on_phone_compare_ok() override;
  void on_phone_compare_error() override;
  void on_phone_bt_address(std::string_view address) override;

 private:
  // What a step does outside the view, run in order once mu_ is released.
  using Effects = std::vector<std::function<void()>>;
  // The send events kept open.
  enum KeptEvent {
    kKeptConnectWithoutBt,
    kKeptUsbDisconnect,
    kKeptInitializeSuccess,
    kKeptEngineeringModeOk,
    kKeptCount
  };

  void event_loop();
  void on_waited_event(int index);
  void on_bt_connect();
  void on_bt_disconnect();
  void on_engineering_mode();
  // The steps that change the view, with mu_ held.
  void usb_link_locked(int up_or_down, Effects& effects);
  void check_link_in_locked(bool compare, Effects& effects);
  // Effects.
  static void add_signal(Effects& effects, const char* name);
  void add_kept_signal(Effects& effects, KeptEvent which);
  // A frame for the phone with one typed string, or none when text_field is empty.
  void add_to_phone(Effects& effects, const char* module, const char* command,
                    std::string text_field);
  void add_to_client(Effects& effects, const char* module, const char* command);
  void add_mirror_mode(Effects& effects, int mode);
  static void run(Effects& effects);

  AssistantRelayPort& relay_;
  std::atomic<bool>& upgrade_in_progress_;
  const HmiFrontend frontend_;
  std::unique_ptr<platform::WindowSystem> own_windows_;  // opened when none was given
  const std::unique_ptr<HmiWindows> windows_;

  mutable std::mutex mu_;  // see the top of this file
  std::atomic<int> link_state_{0};
  std::atomic<bool> link_in_{false};
  std::atomic<bool> engineering_{false};
  std::atomic<int> window_status_{kWindowLinkOut};
  bool usb_link_ = false;
  bool phone_side_ = false;
  bool bt_connected_ = false;
  bool usb_attached_ = false;
  bool first_failure_ = false;
  std::string platform_;
  std::string car_address_;
  std::string head_unit_address_;
  std::string phone_address_;

  std::mutex init_mu_;  // init(), start() and stop() as a whole; guards the fields below
  bool init_done_ = false;
  bool init_ok_ = false;
  std::array<platform::NamedEvent, kWaitedEventCount> waited_;
  std::array<platform::NamedEvent, kKeptCount> kept_;
  platform::Event stop_{true};  // manual-reset: the event thread ends
  std::atomic<uint64_t> events_handled_{0};
  std::thread thread_;
};

}  // namespace host::hmi
