// The assistant frame reader: a stream cut into chunks of a size the first byte chooses goes
// through the frame splitter; every frame it gives is exactly its declared total and is
// parsed with and without fields. The whole input is also parsed as one frame.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "host/assistant/assistant_frame.h"

namespace {

constexpr size_t kMaxTotal = 64 * 1024;

void check(bool condition) {
  if (!condition) std::abort();
}

void parse_both(std::string_view frame) {
  host::FrameView with_fields, names_only;
  const bool full = host::parse_frame(frame, true, &with_fields);
  const bool names = host::parse_frame(frame, false, &names_only);
  if (full) {
    check(names);
    check(with_fields.module == names_only.module && with_fields.command == names_only.command);
    // The same parts build a frame of the same total.
    std::vector<std::string> fields(with_fields.fields.begin(), with_fields.fields.end());
    const std::string rebuilt = host::build_frame(with_fields.module, with_fields.command, fields);
    size_t used = host::kFrameMinBytes + with_fields.module.size() + with_fields.command.size();
    for (const auto& field : fields) used += 8 + field.size();
    check(rebuilt.size() == used && used <= frame.size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t chunk = 1 + data[0] % 64;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  host::FrameAssembler assembler(kMaxTotal);
  std::string frame;
  for (size_t at = 0; at < stream.size() && !assembler.error(); at += chunk) {
    assembler.feed(stream.substr(at, chunk));
    while (assembler.next(&frame)) {
      size_t total = 0;
      check(host::read_prefix(frame, kMaxTotal, &total) == host::PrefixStatus::kOk);
      check(total == frame.size());
      parse_both(frame);
    }
    check(assembler.buffered() <= kMaxTotal + chunk);
  }
  parse_both(stream);
  return 0;
}
