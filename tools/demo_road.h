// The linked part of the demo's road: mirroring, frames, touches on both input paths,
// keys, the heartbeat while idle. Each returns false after printing what failed.
#pragma once

#include <functional>

#include "phonesim/phone.h"

namespace demo {

// Polls pred every 2 ms until it holds (true) or timeout_ms has passed (false).
bool wait_until(const std::function<bool()>& pred, int timeout_ms = 10000);
// Waits (at most timeout_ms) until the status callback reported (status, detail).
bool wait_status(int status, int detail, int timeout_ms = 10000);
// Forgets the statuses of an earlier session.
void forget_statuses();
// The front end's status callback: records every status and prints the ends.
void on_status(int status, int detail);

bool show_version_exchange(phonesim::Phone& phone);
bool show_mirroring(phonesim::Phone& phone);
bool show_frames(phonesim::Phone& phone);
bool show_hid_touch_and_keys(phonesim::Phone& phone);
bool show_heartbeat_while_idle(phonesim::Phone& phone);
// A phone whose app does not capture its own screen: touches go as event messages.
bool show_event_touch(phonesim::Phone& phone);

}  // namespace demo
