// The host's upgrade event handler, run on the upgrade channel's threads.
#include "host/host_upgrade.h"

#include <cstring>
#include <mutex>

#include "host/host_log.h"
#include "host/host_services.h"
#include "platform/platform.h"
#include "upgrade/src/kslink_upg.h"

namespace host {
namespace {

// Joins the upgrade channel and acts on its events: a transfer request starts the upgrade program,
// its started event begins the package transfer, and the exit event wakes the main loop. The exit
// event has to be set before joining and cleared after leaving, as run_qivmain does.
std::mutex g_mu;  // guards g_exit_event and g_joined
platform::Event* g_exit_event = nullptr;
bool g_joined = false;
std::atomic<bool> g_exit_requested{false};

constexpr const char* kAssistantModule = "TOVERA_ASSISTANT";
constexpr const char* kUpgradeDoing = "UPGRADE_STATUS_DOING";

}  // namespace

void set_upgrade_exit_event(platform::Event* event) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_exit_event = event;
}

bool upgrade_exit_requested() { return g_exit_requested.load(); }

int join_upgrade_channel() {
  KslinkUpgCallbackFuncs funcs;
  // Callbacks not assigned below stay null instead of holding stack garbage.
  std::memset(&funcs, 0, sizeof funcs);
  funcs.HandleUpgradeEvent = HandleUpgradeEvent;
  const int ret = KslinkUpgInitialize(UPG_CHARACTER_HMI, &funcs);
  if (ret != 0) {
    HOST_ERROR("the upgrade channel was not joined (%d)\n", ret);
  } else {
    std::lock_guard<std::mutex> lock(g_mu);
    g_joined = true;
  }
  return ret;
}

void leave_upgrade_channel() {
  {
    std::lock_guard<std::mutex> lock(g_mu);
    if (!g_joined) return;
    g_joined = false;
  }
  // Called with g_mu released: leaving joins the channel's threads, and one of them may be waiting
  // for g_mu in HandleUpgradeEvent.
  KslinkUpgUninitialize(UPG_CHARACTER_HMI);
}

}  // namespace host

extern "C" int HandleUpgradeEvent(int event, int param) {
  HOST_INFO("upgrade event %d, parameter %d\n", event, param);
  if (event < 1 || event > 20) return -1;
  switch (event) {
    case UPG_EVENT_TYPE_KLUPG_TRAN_REQ:
      host::g_upgrade_in_progress = true;
      host::send_frame_to_clients(host::kAssistantModule, host::kUpgradeDoing);
      if (KslinkUpgStartProcess(UPG_CHARACTER_UPG) != 0) {
        HOST_ERROR("the upgrade program did not start\n");
      }
      return 0;
    case UPG_EVENT_TYPE_KLUPG_STARTED:
      host::send_frame_to_clients(host::kAssistantModule, host::kUpgradeDoing);
      return KslinkUpgTransferPkgBegin(UPG_CHARACTER_HMI);
    case UPG_EVENT_TYPE_HMI_EXIT_BEGIN: {
      host::g_upgrade_in_progress = false;
      KslinkUpgHmiExitEnd(UPG_CHARACTER_HMI, 0);
      // The main thread leaves the channel and ends the process in order (this runs on a
      // thread of the channel, which leaving joins).
      host::g_exit_requested = true;
      // Holding g_mu across set() keeps the event alive, because set_upgrade_exit_event(nullptr)
      // has to wait for it before run_qivmain can destroy the event.
      std::lock_guard<std::mutex> lock(host::g_mu);
      if (host::g_exit_event != nullptr) host::g_exit_event->set();
      return 0;
    }
    default:
      return 0;
  }
}
