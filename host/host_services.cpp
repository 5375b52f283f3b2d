// The host service start and the host's callbacks.
#include "host/host_services.h"

#include <cstdlib>

#include "frontend/KSLinkForProcess.h"
#include "host/host_frames.h"
#include "host/host_log.h"
#include "host/host_states.h"

namespace host {

std::atomic<bool> g_upgrade_in_progress{false};

const char* service_start_failure(int code) {
  switch (code) {
    case kLinkBridgeFailed:
      return "the link bridge did not start (the USB host or the USB device monitor)";
    case kSocketStartupFailed:
      return "the socket layer did not start";
    case kSocketFailed:
      return "the assistant server's socket could not be made";
    case kBindFailed:
      return "the assistant server's port is taken";
    case kListenFailed:
      return "the assistant server could not listen";
    default:
      return "unknown failure";
  }
}

int HostServices::start() {
  // 1. The HMI bridge's named events, and the request for the platform's identity.
  HOST_INFO("HMI bridge: not built in; link states are only printed\n");
  // 2. The HMI event thread.
  // 3. The frame callbacks of the local clients.
  // 4. The link bridge: the USB monitor, then the head unit with the four callbacks.
  if (KS_start_monitor() != 0) return kLinkBridgeFailed;
  if (KS_initialize(on_link_state, allocate_app_message, on_app_message, on_fourth_callback) != 0) {
    return kLinkBridgeFailed;
  }
  // 5. The assistant socket server (dispatcher and accept thread).
  HOST_INFO("assistant socket server: not built in\n");
  return kServicesStarted;
}

void HostServices::stop() {
  KS_uninitialize();
  KS_shutdown();
}

void on_link_state(int state, int parameter) {
  print_line(host_state_line(state, parameter));
  frames_on_link_state(state);
  HOST_DEBUG("HMI bridge: link state %d, parameter %d\n", state, parameter);
}

void* allocate_app_message(int length) {
  return std::malloc(length > 0 ? static_cast<size_t>(length) : 1);
}

void on_app_message(void* data, int length) {
  HOST_INFO("assistant server: phone app message of %d bytes (no local clients)\n", length);
  std::free(data);
}

void on_fourth_callback(void*) {}

void send_frame_to_clients(const char* module, const char* command) {
  HOST_INFO("assistant server: frame (%s, %s) for the local clients\n", module, command);
}

}  // namespace host
