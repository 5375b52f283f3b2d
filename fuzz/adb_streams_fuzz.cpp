// The ADB host's message framer with its stream table: after the connection, two streams
// open at once, read and written until they end, then closed; the phone's messages may
// name any stream, arrive early or late, or break the framing.
#include <array>

#include "fuzz/adb_phone.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzusb::Input in(data, size);
  fuzzadb::load(in);
  if (adb_start_server() == 0) {
    const int a = adb_connect("shell:echo a");
    const int b = adb_connect("shell:echo b");
    std::array<uint8_t, 1024> buffer;
    static const uint8_t kText[] = "input";
    for (int round = 0; round < 8; ++round) {
      for (int h : {a, b}) {
        if (h <= 0) continue;
        adb_read(h, buffer.data(), static_cast<int>(buffer.size()));
        adb_send_okay(h);
        adb_write(h, kText, sizeof kText);
      }
    }
    if (a > 0) adb_close(a);
    if (b > 0) adb_close(b);
  }
  adb_kill_server();
  return 0;
}
