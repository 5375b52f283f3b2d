// What the HMI bridge and the assistant relay offer each other. The host's services own
// one of each; a constructor only stores the other's port, which is used once both run.
#pragma once

#include <cjson/cJSON.h>

#include <string_view>
#include <vector>

namespace host {

// Link states of the host's link view (the front end's link event values).
enum : int { kLinkStateConnected = 2 };
// HMI window status.
enum : int { kWindowLinkIn = 7, kWindowLinkOut = 8 };

// The HMI bridge, as the assistant relay sees it. Every call may come from any thread.
class HmiBridgePort {
 public:
  virtual ~HmiBridgePort() = default;
  // The last link state; phone frames are sent and read only while it is 2 (connected).
  virtual int link_state() const = 0;
  virtual bool link_in() const = 0;
  virtual bool engineering_mode() const = 0;
  // 7 (link in) or 8 (link out), as the HMI window last reported.
  virtual int window_status() const = 0;
  virtual void set_window_status(int status) = 0;
  // Hides every top-level window whose class starts with "QivMarlo" or "QIVMARLO".
  virtual void hide_assistant_windows() = 0;
  // Shows the window named "QIVMARLOASSISTANT" and keeps it top-most (not moved or sized).
  virtual void show_assistant_window() = 0;
  // The phone's answers on module "QIVMAIN".
  virtual void on_phone_compare_ok() = 0;
  virtual void on_phone_compare_error() = 0;
  // Any other "QIVMAIN" command: the phone's Bluetooth address (at most 49 bytes kept).
  virtual void on_phone_bt_address(std::string_view address) = 0;
};

// The assistant relay, as the HMI bridge (and the upgrade handler) sees it. Every call may
// come from any thread and never blocks on the network.
class AssistantRelayPort {
 public:
  virtual ~AssistantRelayPort() = default;
  // A field-less frame (module, command) for the local client registered under module.
  virtual void send_to_client(std::string_view module, std::string_view command) = 0;
  // A frame for the phone with one field per typed value. Takes the values (deleted here
  // after printing); a null among them sends nothing.
  virtual void send_to_phone(std::string_view module, std::string_view command,
                             std::vector<cJSON*> values) = 0;
  // Link state 4: the phone receive buffer's data event is reset.
  virtual void reset_phone_data_event() = 0;
};

}  // namespace host
