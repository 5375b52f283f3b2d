// The host's interface to the link and the head-unit front end: start the USB monitor,
// initialise the head unit with the host's four callbacks, switch mirroring, send the phone
// app's data, and report whether the app in front on the phone is allowed while driving.
//
// The head unit calls the host back on a pool of worker threads, never on its own:
//   state callback (state, parameter): host states 1..15 (13 is never produced);
//   allocator (length): memory for a phone app message; it must be memory that free()
//     releases, since a message the host is not given (not in state 2, or cut short) is
//     freed here;
//   data callback (data, length): a phone app message; the host owns the buffer from here;
//   fourth callback: stored, never called.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*KS_StateCallback)(int state, int parameter);
typedef void* (*KS_AllocCallback)(int length);
typedef void (*KS_DataCallback)(void* data, int length);
typedef void (*KS_FourthCallback)(void* pointer);

// Results of KS_send_data.
enum {
  KS_SEND_RESULT_OK = 0,
  KS_SEND_RESULT_FAIL = 1,
  KS_SEND_RESULT_TIMEOUT = 2,
  KS_SEND_RESULT_TOO_LONG = 3,
  KS_SEND_RESULT_NOT_CONNECTED = 4,
};

// Logging, the USB driver's registry keys, the USB library and the USB device monitor
// with its hot-plug source. 0, or -1 when the USB library cannot start.
int KS_start_monitor(void);
// Stores the callbacks, starts the worker pool and the mirror window. 0.
int KS_initialize(KS_StateCallback state, KS_AllocCallback alloc, KS_DataCallback data,
                  KS_FourthCallback fourth);
// Forgets the callbacks and stops the worker pool.
void KS_uninitialize(void);
// Logs only (the monitor runs for the life of the process; KS_shutdown ends it).
void KS_stop_monitor(void);
// 0 mirroring on, 1 off: 0; another mode: -1.
int KS_switch_mirror_mode(int mode);
// 4 before the link is connected; else 0 sent, 1 failed, 2 time-out, 3 too long, -1 not
// connected.
int KS_send_data(const void* data, int length);
// 1 the app in front is allowed while driving, 0 it is not; other values change nothing.
// Returns 0.
int KS_notify_mirror_status(int value);

// Ends what KS_start_monitor and KS_initialize started, for a process that ends in order:
// the monitor and its hot-plug source, the link with every thread of it, the mirror window
// and the head unit's threads, the USB library. Call after KS_uninitialize. May be called
// twice.
void KS_shutdown(void);

#ifdef __cplusplus
}
#endif
