// The host's services around the link, started in a fixed order by the host service
// start: the HMI bridge (its named events and event thread), the frame callbacks, the link
// bridge (the KS_ interface with the host's four callbacks) and the assistant socket
// server. The HMI bridge and the socket server are not built in yet: their steps log, and
// what the link gives them (link states, the phone app's data, frames for the local
// clients) is logged where they will take it.
#pragma once

#include <atomic>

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
  // 0, or the code of the first step that failed (what earlier steps started stays).
  int start();
  // Ends in order what start() started. May be called twice.
  void stop();
};

// The host's four callbacks given to KS_initialize.
void on_link_state(int state, int parameter);
void* allocate_app_message(int length);
void on_app_message(void* data, int length);
void on_fourth_callback(void* pointer);

// A field-less assistant frame (module, command) for the local clients.
void send_frame_to_clients(const char* module, const char* command);

// Set while an upgrade runs (set by upgrade event 1, cleared by event 15).
extern std::atomic<bool> g_upgrade_in_progress;

}  // namespace host
