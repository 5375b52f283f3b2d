// The simulated phone's adbd parsers: its message parser fed the input in pieces of
// (first byte % 64 + 1) bytes, and the shell grammar for every "shell:" service opened.
#include <string>

#include "fuzz/fuzz_usb.h"
#include "phonesim/adbd_message.h"
#include "phonesim/adbd_shell_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzusb::Input in(data, size);
  const size_t piece = in.byte() % 64 + 1;
  phonesim::adbd::MessageParser parser(4096);
  while (!in.empty()) {
    auto bytes = in.take(piece);
    while (!bytes.empty()) {
      const auto r = parser.feed(bytes);
      if (r.status == phonesim::adbd::MessageParser::Status::kError) return 0;
      bytes = bytes.subspan(std::min(r.consumed, bytes.size()));
      if (r.status == phonesim::adbd::MessageParser::Status::kNeedMore) {
        if (r.consumed == 0) break;
        continue;
      }
      const phonesim::adbd::Message m = parser.take();
      const std::string text(m.payload.begin(), m.payload.end());
      if (m.command == phonesim::adbd::kCommandOpen && text.rfind("shell:", 0) == 0) {
        std::string error;
        phonesim::adbd::parse_script(std::string_view(text).substr(6), &error);
      }
    }
  }
  return 0;
}
