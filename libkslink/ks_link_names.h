// Names of a session's exit types and connection statuses, for log lines and for people
// reading a program's output ("exit type 8 (no device)").
#pragma once

extern "C" {

// A short name of an exit type (KSLINK_EXIT_*, KSLINK_NO_DEVICE); "unknown" for any other
// value. Never NULL.
const char* kl_exit_type_name(int exit_type);
// A short name of a connection status given to the status callback; "unknown" for any
// other value. Never NULL.
const char* kl_status_name(int status);

}  // extern "C"
