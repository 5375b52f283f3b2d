// The transport's C functions: they forward to the process-wide transport object and let
// no exception out.
#include <cstring>

#include "libaoa/usb_aoa_adb.h"
#include "libaoa/usb_aoa_adb_log.h"
#include "libaoa/usb_aoa_adb_transport.h"
#include "libaoa/usb_aoa_state.h"

using adb::transport;
using aoa::no_throw;

// The interface numbers are ignored, as the carrier needs only addresses and packet sizes;
// claiming the interface is left to the caller.
void aoa_adb_set_args(AoaHandle handle, int in_address, int in_max_packet, int /*in_interface*/,
                      int out_address, int out_max_packet, int /*out_interface*/) {
  adb::UsbEndpoints ep;
  ep.in = static_cast<uint8_t>(in_address);
  ep.out = static_cast<uint8_t>(out_address);
  ep.in_max_packet = in_max_packet;
  ep.out_max_packet = out_max_packet;
  transport().set_usb(std::move(handle), ep);
}

namespace adb {

void set_options(const Options& options) { transport().set_options(options); }

void reset() {
  transport().reset();
  // Cleared last, so an error recorded while the transport stops does not outlive the reset.
  clear_last_error();
}

}  // namespace adb

extern "C" {

int adb_set_tcp_target(const char* host_port) {
  // NULL becomes an empty string, so both select the USB interface.
  return no_throw(-1, [&] { return transport().set_tcp_target(host_port ? host_port : ""); });
}

int adb_set_key_dir(const char* dir) {
  return no_throw(-1, [&] { return transport().set_key_dir(dir ? dir : ""); });
}

int aoa_adb_write(const uint8_t* buffer, int length) {
  // Checked before the cast: a negative length would turn into a huge size_t and a span far past
  // the buffer.
  if (buffer == nullptr || length < 0) return -1;
  return no_throw(
      -1, [&] { return transport().raw_write(std::span(buffer, static_cast<size_t>(length))); });
}

int aoa_adb_read(uint8_t* buffer, int length) {
  if (buffer == nullptr || length < 0) return -1;
  return no_throw(
      -1, [&] { return transport().raw_read(std::span(buffer, static_cast<size_t>(length))); });
}

int adb_start_server(void) {
  return no_throw(-1, [] { return transport().start_server(); });
}

int adb_kill_server(void) {
  // The fallback is 0 rather than -1, because the header promises 0 in every case.
  return no_throw(0, [] { return transport().kill_server(); });
}

int check_device(void) {
  if (transport().online()) return 1;
  XADB_ERR("error: device offline\n");
  XADB_DBG("- waiting for device -\n");
  // Asking while offline also replaces the last error, so read an earlier failure's text before
  // calling this.
  adb::set_error(adb::ErrorKind::kNoDevice, "no device");
  return 0;
}

int adb_connect(const char* service) {
  return no_throw(-1, [&] { return transport().connect(service); });
}

int adb_read(int handle, uint8_t* buffer, int length) {
  return no_throw(-1, [&] { return transport().read(handle, buffer, length); });
}

int adb_write(int handle, const uint8_t* buffer, int length) {
  // A null buffer is accepted with length 0, so a write without payload still reaches the
  // transport.
  if (buffer == nullptr && length > 0) return -1;
  return no_throw(-1, [&] { return transport().write(handle, buffer, length); });
}

int adb_send_okay(int handle) {
  return no_throw(-1, [&] { return transport().send_okay(handle); });
}

int adb_close(int handle) {
  return no_throw(-1, [&] { return transport().close(handle); });
}

int adb_readx(int handle, uint8_t* buffer, int length) {
  if (buffer == nullptr || length < 0) return -1;
  return no_throw(-1, [&] { return transport().readx(handle, buffer, length); });
}

int adb_writex(int handle, const uint8_t* buffer, int length) {
  if (buffer == nullptr || length < 0) return -1;
  return no_throw(-1, [&] { return transport().writex(handle, buffer, length); });
}

// The caller must supply at least 8 readable bytes: the command word sits at offset 0 and arg0 at
// offset 4, both little-endian. For an OKAY whose bytes 4 to 7 are 07 00 00 00 the result is 7,
// the sender's id of the stream.
int parse_message(const uint8_t* header) {
  if (header == nullptr) return -1;
  uint32_t command = adb::get_le32(header);
  switch (command) {
    case adb::kCmdOkay:
      return static_cast<int>(adb::get_le32(header + 4));
    case adb::kCmdAuth:
    case adb::kCmdCnxn:
    case adb::kCmdWrte:
    case adb::kCmdClse:
    case adb::kCmdDone:
      // ADB command words are four ASCII letters, so the top bit is clear and the cast cannot
      // yield a negative number that looks like the -1 of a failure.
      return static_cast<int>(command);
    case adb::kCmdFail:
      XADB_ERR("parse_message: FAIL\n");
      return -1;
    default:
      return -1;
  }
}

int if_adb_start_server(void) { return adb_start_server(); }
int if_adb_kill_server(void) { return adb_kill_server(); }

}  // extern "C"
