// The ADB host's connection and authentication exchange: CNXN, AUTH tokens (signed, then
// the public key offered), and whatever else the phone sends before it accepts.
#include "fuzz/adb_phone.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzusb::Input in(data, size);
  fuzzadb::load(in);
  if (adb_start_server() == 0) check_device();
  adb_kill_server();
  return 0;
}
