// The host service start and the host's callbacks.
#include "host/host_services.h"

#include <cstdlib>
#include <string>

#include "frontend/KSLinkForProcess.h"
#include "host/host_frames.h"
#include "host/host_log.h"
#include "host/host_states.h"
#include "upgrade/src/kslink_upg.h"

namespace host {

std::atomic<bool> g_upgrade_in_progress{false};

namespace {

// The running services, for the front end's callbacks and the upgrade handler.
std::atomic<HostServices*> g_services{nullptr};

hmi::HmiFrontend frontend_calls() {
  hmi::HmiFrontend fe;
  fe.switch_mirror_mode = [](int mode) { return KS_switch_mirror_mode(mode); };
  fe.stop_upgrade_program = [] {
    if (KslinkUpgStopProcess(UPG_CHARACTER_HMI, UPG_CHARACTER_UPG) != 0) {
      HOST_ERROR("the upgrade program did not stop\n");
    }
  };
  return fe;
}

}  // namespace

const char* service_start_failure(int code) {
  switch (code) {
    case kLinkBridgeFailed:
      return "the link bridge did not start (the USB host or the USB device monitor)";
    case kSocketStartupFailed:
      return "the socket layer did not start";
    case kSocketFailed:
      return "the assistant server's socket could not be made";
    case kBindFailed:
      return "the assistant server's address cannot be taken (its port is in use, or the "
             "address is not this machine's)";
    case kListenFailed:
      return "the assistant server could not listen";
    default:
      return "unknown failure";
  }
}

HostServices::HostServices()
    : relay_(
          bridge_, [](const void* data, int length) { return KS_send_data(data, length); },
          [](int value) { return KS_notify_mirror_status(value); }),
      bridge_(relay_, g_upgrade_in_progress, frontend_calls()) {}

HostServices::~HostServices() { stop(); }

int HostServices::start() {
  started_ = true;
  g_services = this;
  // 1-2. The HMI bridge's named events (and the request for the platform's identity), and
  // its event thread. Without them the HMI hears nothing, but the link still works.
  if (!bridge_.start()) HOST_ERROR("HMI bridge: its named events did not open; going on\n");
  // 3. The frame callbacks: the bridge takes the USB link's ups and downs from the link
  // states, and the relay the frames for the local clients.
  // 4. The link bridge: the relay's phone workers, the USB monitor, then the head unit with
  // the four callbacks.
  const AssistantSettings settings = read_assistant_settings();
  relay_.init(settings);
  if (KS_start_monitor() != 0) return kLinkBridgeFailed;
  if (KS_initialize(on_link_state, allocate_app_message, on_app_message, on_fourth_callback) != 0) {
    return kLinkBridgeFailed;
  }
  // 5. The assistant socket server (dispatcher and accept thread).
  const int server = relay_.start(settings);
  if (server == kServicesStarted) {
    print_line("assistant server: listening on " + settings.listen_address + ":" +
               std::to_string(relay_.port()));
  }
  return server;
}

void HostServices::signal_initialize_success() { bridge_.signal_initialize_success(); }

void HostServices::stop() {
  if (!started_ || stopped_) return;
  stopped_ = true;
  // The bridge's event thread first (it switches the front end's mirror mode), then the
  // relay (its send worker calls the front end), then the front end, whose last callbacks
  // find both stopped but alive.
  bridge_.stop();
  relay_.stop();
  KS_uninitialize();
  KS_shutdown();
  g_services = nullptr;
}

void on_link_state(int state, int parameter) {
  print_line(host_state_line(state, parameter));
  frames_on_link_state(state);
  if (HostServices* s = g_services.load()) s->bridge().on_link_state(state, parameter);
}

void* allocate_app_message(int length) { return AssistantRelay::allocate_phone_data(length); }

void on_app_message(void* data, int length) {
  if (HostServices* s = g_services.load()) {
    s->relay().on_phone_data(data, length);
  } else {
    std::free(data);
  }
}

void on_fourth_callback(void*) {}

void send_frame_to_clients(const char* module, const char* command) {
  if (module == nullptr || command == nullptr) return;
  if (HostServices* s = g_services.load()) {
    s->relay().send_to_client(module, command);
  } else {
    HOST_INFO("assistant server: not running; frame (%s, %s) dropped\n", module, command);
  }
}

}  // namespace host
