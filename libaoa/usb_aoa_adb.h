// The head unit's own ADB host: transport on the phone's USB ADB interface or on TCP,
// authentication with the head unit's key pair, streams, and the shell, sync and package
// services built on them. One transport per process, for one phone at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "libaoa/usb_aoa.h"

enum {
  ADB_STREAM_MAX = 8,
  ADB_PAYLOAD_MAX = 4096,
  ADB_SYNC_DATA_MAX = 65536,
  KSLINK_ERROR_NO_ADB = -105,
  ADB_ERROR_OFFLINE = -2,  // services: the phone is not online
};

extern "C" {

// Opens phone `index` (0..2 of the phone list) and hands its ADB interface to the
// transport: 1, -101 (USB failure or bad index), -102 (no accessory protocol), -105 (no
// ADB interface in any configuration).
int if_usb_open_phone_with_adb(int index);

// The carrier the next server start uses: "HOST:PORT" for a phone's network adbd, or NULL
// or "" for the USB interface set by if_usb_open_phone_with_adb. 0, or -1 while running.
int adb_set_tcp_target(const char* host_port);
// The key folder; NULL or "" for the configured `key_path`.
int adb_set_key_dir(const char* dir);

// Raw carrier transfers: bytes moved, 0 when no server runs, -1 error, -2 time-outs.
// Once the server is up its read thread owns the carrier: both then return -1.
int aoa_adb_write(const uint8_t* buffer, int length);
int aoa_adb_read(uint8_t* buffer, int length);

int adb_start_server(void);  // 0 running, -1 no key or handshake failed
int adb_kill_server(void);   // always 0
int check_device(void);      // 1 online, 0 not

// Streams; a handle is the phone's id of the stream.
int adb_connect(const char* service);
int adb_read(int handle, uint8_t* buffer, int length);
int adb_write(int handle, const uint8_t* buffer, int length);
int adb_send_okay(int handle);
int adb_close(int handle);
int adb_readx(int handle, uint8_t* buffer, int length);
int adb_writex(int handle, const uint8_t* buffer, int length);
// OKAY: arg0; AUTH, CNXN, WRTE, CLSE, DONE: the command word; FAIL and others: -1.
int parse_message(const uint8_t* header);

// Services: 0, -1, or ADB_ERROR_OFFLINE. Shell output is waited for without a time limit
// (adb_kill_server or a vanished phone ends the wait).
int adb_shell1(const char* command, char* output, int size);
int adb_shell3(const char* command, char* output, int size, int* total);
int adb_uninstall(const char* package);
int adb_pm_install(const char* path, char* output, int size, int* total);
int adb_rm(const char* path);
int adb_push(const char* local, const char* remote, int mode);
int adb_pull(const char* remote, const char* local);

// The capture server: started through the shell ("PATH&", the path quoted; returns when
// the shell does, so callers run it on a thread of their own), and its process id from
// "ps | grep ooomserver" (the second field of the first line). pids points at a
// process-wide slot; the result is the number of ids found, 0 or 1.
int aoa_adb_shell_start_ooomserver(const char* path);
int aoa_adb_ooomserver_pids(int** pids);

// Thin wrappers the link core calls.
int if_adb_start_server(void);
int if_adb_kill_server(void);
int if_aoa_adb_shell(const char* command, char* output, int size);
int if_aoa_adb_shell3(const char* command, char* output, int size, int* total);
int if_aoa_adb_uninstall(const char* package);
int if_aoa_adb_install(const char* path, char* output, int size, int* total);
int if_aoa_adb_rm(const char* path);
int if_aoa_adb_push(const char* local, const char* remote);
int if_aoa_adb_push2(const char* local, const char* remote, int mode);

}  // extern "C"

// Hands the opened phone's ADB endpoints to the transport (C++ linkage: it takes a C++
// type). Addresses below 0x80 are OUT endpoints.
void aoa_adb_set_args(AoaHandle handle, int in_address, int in_max_packet, int in_interface,
                      int out_address, int out_max_packet, int out_interface);

namespace adb {

struct Options {
  unsigned attempt_timeout_ms = 1000;  // one bulk transfer or socket wait
  int attempts = 5;                    // counted time-outs before a transfer gives up
  unsigned auth_wait_ms = 60000;       // the user's decision on the phone
  unsigned stream_wait_ms = 30000;     // an answer on a stream
  unsigned close_wait_ms = 1000;       // the phone's CLSE after ours
  // No wait of the host goes past this moment (connecting, the handshake, every answer on
  // a stream, every write); only a shell command's output is waited for while it runs.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};
void set_options(const Options& options);

// What the last failure was, for a person reading one line.
enum class ErrorKind { kNone, kNoDevice, kKeyRefused, kPhoneFail, kTimeout, kOther };
struct LastError {
  ErrorKind kind = ErrorKind::kNone;
  std::string text;
};
LastError last_error();
void clear_last_error();

// The statistics line of the last push or pull ("%lld KB/s (%lld bytes in %lld.%03llds)").
std::string last_stats_line();

// Runs a command line and keeps all it printed: 0, -1, or ADB_ERROR_OFFLINE. The output
// is waited for without a time limit; adb_kill_server or a vanished phone ends the wait.
int shell(const std::string& command, std::string& output);
// The same, handing each piece to on_piece as it arrives (on the caller's thread).
using PieceFn = std::function<void(std::string_view)>;
int shell(const std::string& command, const PieceFn& on_piece);

// One argument for the phone's shell: in single quotes, each ' written as '\''.
std::string shell_quote(std::string_view text);

// Stops the server and forgets every setting: the transport is as new.
void reset();

}  // namespace adb
