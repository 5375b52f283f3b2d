// Settings of the assistant relay, from the [assistant] section of kslink.conf. The
// defaults are the product's values; tests shorten the timers.
#pragma once

#include <cstddef>
#include <string>

namespace host {

struct AssistantSettings {
  // The socket server. Port 0 takes any free port (tests); AssistantRelay::port() tells it.
  std::string listen_address = "127.0.0.1";
  int port = 9053;
  int max_clients = 32;                       // one more is refused at once
  size_t max_frame_bytes = 4 * 1024 * 1024;   // a larger declared total ends the client
  int name_timeout_ms = 10000;                // a client that names itself later is closed
  size_t client_backlog_bytes = 1024 * 1024;  // frames a client has not read yet
  // Frames waiting for the phone, and for the dispatcher (each queue, in bytes).
  size_t queue_bytes = 16 * 1024 * 1024;
  // The phone receive path.
  size_t phone_first_take = 20;       // the first take of a frame (its header), 14 to 24
  size_t phone_chunk_bytes = 409600;  // each later take
  int phone_empty_read_ms = 50;       // wait after a take that found nothing
  int phone_empty_reads = 30;         // that many empty takes end a frame
  int phone_frame_pause_ms = 200;     // pause after each frame; 0 waits only for data
  // The engineering request.
  int engineering_delay_ms = 5000;
  std::string navigation_package = "com.example.navigation";

  // The receive buffer of the phone stream holds at most this many bytes.
  size_t phone_buffer_limit() const { return 2 * max_frame_bytes + phone_chunk_bytes; }
};

// The settings of kslink.conf (the file kslink_cfg_path() names); a missing or unusable value
// takes its default (logged).
AssistantSettings read_assistant_settings();

}  // namespace host
