// The host's services around the link, started in a fixed order by the host service
// start: the HMI bridge (its named events and event thread), the link bridge (the
// assistant relay's phone workers, the USB device monitor, the KS_ interface with the
// host's four callbacks) and the assistant socket server (dispatcher, accept thread).
//
// Ownership: HostServices owns the relay and the bridge, which use each other through
// their ports; their threads are started by start() and joined by stop(). The front end
// reaches them through the four KS_ callbacks, which find the running services through one
// process-wide pointer, set by start() before KS_initialize and cleared by stop() after
// KS_shutdown (the callbacks never run outside that span).
#pragma once

#include <atomic>

#include "host/assistant/assistant_relay.h"
#include "host/hmi/hmi_bridge.h"

namespace host {

// Result codes of the host service start.
enum ServiceStartResult {
  kServicesStarted = 0,
  kLinkBridgeFailed = 1,
  kSocketStartupFailed = 2,
  kSocketFailed = 3,
  kBindFailed = 4,
  kListenFailed = 5,
};
const char* service_start_failure(int code);

class HostServices {
 public:
  HostServices();
  ~HostServices();  // stop()
  HostServices(const HostServices&) = delete;
  HostServices& operator=(const HostServices&) = delete;

  // 0, or the code of the first step that failed (what earlier steps started stays until
  // stop()). Once.
  int start();
  // Sets "MarloLink_Initialize_Success" (the start succeeded).
  void signal_initialize_success();
  // Ends in order what start() started. May be called twice.
  void stop();

  AssistantRelay& relay() { return relay_; }
  hmi::HmiBridge& bridge() { return bridge_; }

 private:
  // Declared before the bridge: each is built with a reference to the other.
  AssistantRelay relay_;
  hmi::HmiBridge bridge_;
  bool started_ = false;  // start() ran (so stop() has something to end)
  bool stopped_ = false;
};

// The host's four callbacks given to KS_initialize.
void on_link_state(int state, int parameter);
void* allocate_app_message(int length);
void on_app_message(void* data, int length);
void on_fourth_callback(void* pointer);

// A field-less assistant frame (module, command) for the local clients (dropped with a log
// line while the services do not run).
void send_frame_to_clients(const char* module, const char* command);

// Set while an upgrade runs (set by upgrade event 1, cleared by event 15 or the USB link
// going down).
extern std::atomic<bool> g_upgrade_in_progress;

}  // namespace host
