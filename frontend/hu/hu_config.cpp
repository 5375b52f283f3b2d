// The head unit's settings from kslink.conf, read anew on every lookup.
#include <cstdlib>
#include <string>

#include "frontend/hu/hu_state.h"
#include "libkslink_utils/src/kslink_util_cfg.h"

namespace hu {

std::string cfg_string(const char* section, const char* key, const char* fallback, int max_length) {
  char* path = kslink_cfg_path();
  // The extra byte holds the terminator: a max_length of 1 gives a 2-byte buffer for one
  // character.
  std::string value(static_cast<size_t>(max_length) + 1, '\0');
  kslink_cfg_read_string(section, key, value.data(), max_length + 1, fallback, path);
  std::free(path);
  // Cuts the string at its first zero byte; the unused tail would otherwise count in comparisons.
  value.resize(std::char_traits<char>::length(value.c_str()));
  return value;
}

int cfg_int(const char* section, const char* key, int fallback) {
  char* path = kslink_cfg_path();
  const int value = kslink_cfg_read_int(section, key, fallback, path);
  // The path is the caller's to free.
  std::free(path);
  return value;
}

}  // namespace hu
