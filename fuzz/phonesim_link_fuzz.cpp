// The simulated phone's reading of link messages: every 512-byte block of the input is
// checked for its tag and pattern, its header decoded, and read as a touch or key event
// message.
#include "fuzz/fuzz_usb.h"
#include "phonesim/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzusb::Input in(data, size);
  while (!in.empty()) {
    phonesim::wire::Block block{};
    const auto bytes = in.take(block.size());
    std::copy(bytes.begin(), bytes.end(), block.begin());
    phonesim::wire::has_tag(block);
    phonesim::wire::has_pattern(block);
    const phonesim::wire::Header header = phonesim::wire::parse_header(block);
    (void)header;
    phonesim::wire::parse_event_message(block);
    // Short spans too: a parser must not read past what it was given.
    phonesim::wire::parse_event_message(std::span<const uint8_t>(bytes));
  }
  return 0;
}
