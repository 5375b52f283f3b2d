// Loading a configuration file into memory and finding a key in its text.
#pragma once

#include <string>
#include <string_view>

namespace kslink::utils {

enum class CfgLoad {
  kOk,          // the whole file was read
  kTooBig,      // the file holds MAX_FILE_SIZE characters or more; only the first ones were read
  kMissing,     // the file does not exist
  kUnreadable,  // the file exists but cannot be opened or read
};

// Reads at most KSLINK_CFG_MAX_FILE_SIZE - 1 characters of `file` into `text`. Reports
// nothing: a reader reports kTooBig with report_oversized_once, a writer refuses.
CfgLoad load_cfg_text(const char* file, std::string& text);

// Reports on stderr, once per file in this process, that `file` is too big to be read whole.
void report_oversized_once(const char* file);

// Text positions reported by find_cfg_key; -1 until set.
struct CfgPositions {
  int section_start = -1;  // first character of the section's name
  int section_end = -1;    // first character of the section's body
  int key_start = -1;
  int key_end = -1;      // last character of the key
  int value_start = -1;  // character after "="
  int value_end = -1;    // line end, exclusive
};

// Searches `text` for `key` in every section named `section`, in file order. Returns true at
// the first match. The section positions name the section that holds the key, or the first
// section of that name when the key is not there.
bool find_cfg_key(std::string_view text, std::string_view section, std::string_view key,
                  CfgPositions& positions);

}  // namespace kslink::utils
