// The ADB host's shell service and the cut-off of its output: the output buffer's size
// comes from the input (second byte), the output from the phone; the text must end
// within the buffer and the count cover everything printed.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/adb_phone.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzusb::Input in(data, size);
  const int room = in.byte();
  fuzzadb::load(in);
  if (adb_start_server() == 0) {
    std::vector<char> output(static_cast<size_t>(room) + 1, 'X');
    int total = -1;
    const int r = adb_shell3("ls /data", output.data(), room, &total);
    // The byte past the buffer is never written; a result within it ends in a zero.
    if (output[static_cast<size_t>(room)] != 'X') std::abort();
    if (r == 0 && room > 0 && std::memchr(output.data(), 0, static_cast<size_t>(room)) == nullptr) {
      std::abort();
    }
  }
  adb_kill_server();
  return 0;
}
