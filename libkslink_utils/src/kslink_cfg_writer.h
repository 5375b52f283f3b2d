// Building the new text of a configuration file and putting it in place of the old one.
#pragma once

#include <string>
#include <string_view>

#include "libkslink_utils/src/kslink_cfg_text.h"

namespace kslink::utils {

// The new file text: `old_text` with key=value set in `section`. `positions` and `key_found`
// come from find_cfg_key over `old_text`.
std::string build_cfg_text(std::string_view old_text, const CfgPositions& positions, bool key_found,
                           std::string_view section, std::string_view key, std::string_view value);

// Writes `text` to a new file beside `file` and renames it over `file`, so that a failure
// leaves the old file as it was. An existing file keeps its permission bits, and a symbolic
// link is written through. Returns false on any failure.
bool replace_file_contents(const char* file, std::string_view text);

}  // namespace kslink::utils
