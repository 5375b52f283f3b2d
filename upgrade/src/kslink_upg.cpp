// The extern "C" functions of the upgrade channel: each forwards to the process-wide
// channel object, and no exception crosses them.
#include "upgrade/src/kslink_upg.h"

#include "upgrade/src/upg_channel.h"
#include "upgrade/src/upg_log.h"

namespace {

using upg::channel;
using upg::EventRoute;

// Runs one call and turns any exception into -1, the same value as an ordinary failure; only the
// log line tells them apart. Letting an exception out would unwind into callers that may be C.
template <typename F>
int guarded(F&& f) {
  try {
    return f();
  } catch (...) {
    UPG_ERROR(UPG_CHARACTER_UNK, "upgrade channel: unexpected failure\n");
    return -1;
  }
}

// One event sender: the routes say which caller sends which event to whom.
int send_as(int character, std::initializer_list<EventRoute> routes, int param) {
  // The channel sends the first route whose caller equals character and ignores the rest; without
  // a match a joined character gets 0. Capturing by reference is fine because the lambda finishes
  // before this returns.
  return guarded([&] { return channel().send_event(character, routes, param); });
}

// The caller sends as itself.
constexpr EventRoute own(int caller, int to, int event) { return {caller, caller, to, event}; }

}  // namespace

extern "C" {

int KslinkUpgInitialize(int character, const KslinkUpgCallbackFuncs* funcs) {
  return guarded([&] { return channel().initialize(character, funcs); });
}

// Refuses new messages and closes the queues before waiting for running handlers. A valid
// character that has not joined gets 0 here, not -1.
int KslinkUpgUninitialize(int character) {
  return guarded([&] { return channel().uninitialize(character); });
}

int KslinkUpgMsqMsgSnd(int from, int to, int event, int param) {
  return guarded([&] { return channel().send(from, to, event, param); });
}

// Runs the callback on the calling thread and skips the checks a queued message passes first, such
// as whether a transfer is running at all.
int KslinkUpgMsgHandle(int character, int event, int param) {
  return guarded([&] { return channel().handle(character, event, param); });
}

int KslinkUpgKLUpgStarted(int character, int param) {
  return send_as(character,
                 {own(UPG_CHARACTER_HU, UPG_CHARACTER_HMI, UPG_EVENT_TYPE_KLUPG_TRAN_REQ),
                  own(UPG_CHARACTER_UPG, UPG_CHARACTER_HMI, UPG_EVENT_TYPE_KLUPG_STARTED)},
                 param);
}

// One transfer start takes two hops: the HMI tells the upgrade program, which later calls this
// itself to tell the head-unit part. The head-unit part drops the event unless it had asked for a
// transfer.
int KslinkUpgTransferPkgBegin(int character) {
  return send_as(character,
                 {own(UPG_CHARACTER_HMI, UPG_CHARACTER_UPG, UPG_EVENT_TYPE_TRANSFER_PACKAGE_BEGIN),
                  own(UPG_CHARACTER_UPG, UPG_CHARACTER_HU, UPG_EVENT_TYPE_TRANSFER_PACKAGE_BEGIN)},
                 0);
}

// Not a plain route, because ending also resets transfer state. For the upgrade program it frees
// the package buffer too, even when the send fails.
int KslinkUpgTransferPkgEnd(int character, int param) {
  return guarded([&] { return channel().transfer_pkg_end(character, param); });
}

// Answers one chunk: the head-unit part accepts it only while a chunk is in flight, so a second
// answer to the same chunk is dropped.
int KslinkUpgPkgDataStored(int character, int param) {
  return send_as(character,
                 {own(UPG_CHARACTER_UPG, UPG_CHARACTER_HU, UPG_EVENT_TYPE_PACKAGE_DATA_STORED)},
                 param);
}

int KslinkUpgUpdateBegin(int character, int param) {
  return send_as(character,
                 {own(UPG_CHARACTER_HMI, UPG_CHARACTER_UPG, UPG_EVENT_TYPE_UPDATE_BEGIN)}, param);
}

// With param 1 or 2 the monitor and then the head-unit part are started before the HMI is told; if
// either start fails, the result is -1 and no event goes out.
int KslinkUpgUpdateEnd(int character, int param) {
  return guarded([&] { return channel().update_end(character, param); });
}

int KslinkUpgHUExitEnd(int character, int param) {
  // The monitor may report the head-unit part's exit end too; it goes on the head-unit
  // part's queue.
  return send_as(character,
                 {own(UPG_CHARACTER_HU, UPG_CHARACTER_UPG, UPG_EVENT_TYPE_HU_EXIT_END),
                  EventRoute{UPG_CHARACTER_MONITOR, UPG_CHARACTER_HU, UPG_CHARACTER_UPG,
                             UPG_EVENT_TYPE_HU_EXIT_END}},
                 param);
}

// On arrival this marks the monitor as stopped before the callback runs, as the HMI's exit end
// does for the HMI. For the head-unit part it is the exit-success event that does so.
int KslinkUpgMonitorExitEnd(int character, int param) {
  return send_as(character,
                 {own(UPG_CHARACTER_MONITOR, UPG_CHARACTER_UPG, UPG_EVENT_TYPE_MONITOR_EXIT_END)},
                 param);
}

int KslinkUpgHmiExitEnd(int character, int param) {
  return send_as(character,
                 {own(UPG_CHARACTER_HMI, UPG_CHARACTER_UPG, UPG_EVENT_TYPE_HMI_EXIT_END)}, param);
}

int KslinkUpgKLUpgExitEnd(int character, int param) {
  (void)param;  // the upgrade program's own exit end is sent to no one
  // No routes, yet the call still checks the character: 0 when joined, otherwise -1.
  return send_as(character, {}, 0);
}

// Every chunk is written at offset 0, so a new one overwrites the last; wait for the stored event
// before sending another.
int KslinkUpgPkgDataRecved(int character, const void* data, int length) {
  return guarded([&] { return channel().pkg_data_recved(character, data, length); });
}

// Copies the whole package memory whatever the chunk's length, which only event 5 carries. The
// next call overwrites the same buffer.
int KslinkUpgPkgDataGet(int character, unsigned char** buffer) {
  return guarded([&] { return channel().pkg_data_get(character, buffer); });
}

int KslinkUpgShmNew(int character) {
  return guarded([&] { return channel().shm_new(character); });
}

int KslinkUpgHUExitBegin(int character) {
  return guarded([&] { return channel().exit_begin(character, UPG_CHARACTER_HU); });
}

int KslinkUpgMonitorExitBegin(int character) {
  return guarded([&] { return channel().exit_begin(character, UPG_CHARACTER_MONITOR); });
}

int KslinkUpgHmiExitBegin(int character) {
  return guarded([&] { return channel().exit_begin(character, UPG_CHARACTER_HMI); });
}

// Here character is the program to start, not the caller: update_end passes the monitor and the
// head-unit part.
int KslinkUpgStartProcess(int character) {
  return guarded([&] { return channel().start_process(character); });
}

int KslinkUpgStopProcess(int character, int target) {
  return guarded([&] { return channel().stop_process(character, target); });
}

int KslinkUpgKillProcess(const char* name) {
  return guarded([&] { return channel().kill_process(name); });
}

int KslinkUpgGetProcessPid(const char* name, int* pid) {
  return guarded([&] { return channel().get_process_pid(name, pid); });
}

int KslinkUpgAppStopWait(int character) {
  return guarded([&] { return channel().app_stop_wait(character); });
}

int KslinkUpgHandleAppExit(int from, const char* name, int result) {
  return guarded([&] { return channel().handle_app_exit(from, name, result); });
}

}  // extern "C"
