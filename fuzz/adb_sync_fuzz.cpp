// The ADB host's sync service: the phone's replies to a push (STAT, then OKAY or FAIL
// after the data) and to a pull (STAT, DATA chunks, DONE, FAIL), the second byte choosing
// which. A failed pull leaves no file behind.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "fuzz/adb_phone.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string dir = fuzzenv::private_dir();
  static const std::string local = dir + "/push.bin";
  static const bool written = [] {
    std::ofstream(local, std::ios::binary) << std::string(700, 'p');
    return true;
  }();
  (void)written;
  const std::string pulled = dir + "/pulled.bin";
  fuzzusb::Input in(data, size);
  const bool push = (in.byte() & 1) == 0;
  fuzzadb::load(in);
  if (adb_start_server() == 0) {
    if (push) {
      adb_push(local.c_str(), "/data/local/tmp/x", 0644);
    } else {
      ::unlink(pulled.c_str());
      const int r = adb_pull("/data/local/tmp/x", pulled.c_str());
      if (r != 0 && ::access(pulled.c_str(), F_OK) == 0) std::abort();
      if (::access((pulled + ".kslink-part").c_str(), F_OK) == 0) std::abort();
    }
  }
  adb_kill_server();
  return 0;
}
