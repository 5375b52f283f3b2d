// The configuration file reader and writer: the file's text, the section and key looked
// up and the caller's buffer size all come from the input (a length byte before the
// section, one before the key, one for the buffer; the rest is the file).
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz/fuzz_env.h"
#include "fuzz/fuzz_usb.h"
#include "libkslink_utils/src/kslink_cfg_text.h"
#include "libkslink_utils/src/kslink_util_cfg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzenv::init();
  static const std::string file = fuzzenv::private_dir() + "/fuzz.conf";
  fuzzusb::Input in(data, size);
  auto text = [&](size_t n) {
    auto s = in.take(n);
    return std::string(s.begin(), s.end());
  };
  const std::string section = text(in.byte() % 32);
  const std::string key = text(in.byte() % 32);
  const int room = in.byte();
  const auto body = in.rest();
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(body.data()),
              static_cast<std::streamsize>(body.size()));
  }
  // Strings with a zero inside end there, as a caller's would.
  const char* s = section.c_str();
  const char* k = key.c_str();
  std::vector<char> value(static_cast<size_t>(room) + 1, 'X');
  kslink_cfg_read_string(s, k, value.data(), room, "default", file.c_str());
  if (value[static_cast<size_t>(room)] != 'X') __builtin_trap();
  kslink_cfg_read_raw(s, k, value.data(), room, "default", file.c_str());
  if (value[static_cast<size_t>(room)] != 'X') __builtin_trap();
  kslink_cfg_read_int(s, k, 7, file.c_str());
  kslink::utils::CfgPositions positions;
  kslink::utils::find_cfg_key(
      std::string_view(reinterpret_cast<const char*>(body.data()), body.size()), section, key,
      positions);
  if (kslink_cfg_write_string(s, k, "written", file.c_str()) == 1 &&
      section.find('\0') == std::string::npos && key.find('\0') == std::string::npos &&
      !section.empty() && !key.empty()) {
    char back[16] = {};
    kslink_cfg_read_string(s, k, back, sizeof back, "", file.c_str());
  }
  return 0;
}
