// The host's part of the upgrade channel: it joins as the HMI character and handles the
// transfer request (1), the upgrade program's start (2) and the request to leave (15).
#pragma once

#include <atomic>

namespace platform {
class Event;
}

namespace host {

// The event that event 15 sets, so that the main thread leaves the channel and ends the
// process with 0 (null: none). Set before joining.
void set_upgrade_exit_event(platform::Event* event);
// True once event 15 asked the process to end.
bool upgrade_exit_requested();

// Joins the channel as the HMI character with HandleUpgradeEvent; its result.
int join_upgrade_channel();
// Leaves the channel (after event 15: 100 ms after the answer). May be called twice.
void leave_upgrade_channel();

}  // namespace host

extern "C" int HandleUpgradeEvent(int event, int param);
