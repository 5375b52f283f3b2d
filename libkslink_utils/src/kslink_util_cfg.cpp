// Reader and writer of INI-style configuration files. Every call loads the file anew; all
// state lives on the caller's side.
#include "libkslink_utils/src/kslink_util_cfg.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "libkslink_utils/src/kslink_cfg_text.h"
#include "libkslink_utils/src/kslink_cfg_writer.h"
#include "libkslink_utils/src/kslink_util_report.h"

namespace {

using kslink::utils::CfgLoad;
using kslink::utils::CfgPositions;

constexpr std::size_t MAX_FILE_SIZE = KSLINK_CFG_MAX_FILE_SIZE;

// The text as C string functions see it: up to the first zero byte.
std::string_view as_c_text(const std::string& text) { return {text.c_str()}; }

bool single_line(const char* s) { return std::strpbrk(s, "\r\n") == nullptr; }

// Checks the arguments of the read functions; every broken one is reported.
bool read_arguments_ok(const char* section, const char* key, const char* value, int size,
                       const char* file) {
  bool ok = KSLINK_CFG_EXPECT(section != nullptr && strlen(section),
                              "section != NULL && strlen(section)");
  ok = KSLINK_CFG_EXPECT(key != nullptr && strlen(key), "key != NULL && strlen(key)") && ok;
  ok = KSLINK_CFG_EXPECT(value != nullptr, "value != NULL") && ok;
  ok = KSLINK_CFG_EXPECT(size > 0, "size > 0") && ok;
  ok = KSLINK_CFG_EXPECT(file != nullptr, "file !=NULL") && ok;
  return ok;
}

// Loads the file for a lookup: false when it cannot be read; a file too big to be read
// whole is read up to the limit and reported once.
bool load_for_reading(const char* file, std::string& text) {
  const CfgLoad loaded = kslink::utils::load_cfg_text(file, text);
  if (loaded == CfgLoad::kTooBig) kslink::utils::report_oversized_once(file);
  return loaded == CfgLoad::kOk || loaded == CfgLoad::kTooBig;
}

// Looks the key up; on success `found_value` views the value inside `text`.
bool lookup(const char* section, const char* key, const char* file, std::string& text,
            std::string_view& found_value) {
  if (!load_for_reading(file, text)) return false;
  const std::string_view view = as_c_text(text);
  CfgPositions pos;
  if (!kslink::utils::find_cfg_key(view, section, key, pos)) return false;
  found_value = view.substr(static_cast<std::size_t>(pos.value_start),
                            static_cast<std::size_t>(pos.value_end - pos.value_start));
  return true;
}

enum class Copy { kTerminated, kRaw };

int read_value(const char* section, const char* key, char* value, int size,
               const char* default_value, const char* file, Copy copy) {
  if (!read_arguments_ok(section, key, value, size, file)) return 0;
  const auto field = static_cast<std::size_t>(size);
  try {
    std::string text;
    std::string_view found;
    if (lookup(section, key, file, text, found)) {
      std::memset(value, 0, field);
      const std::size_t room = copy == Copy::kTerminated ? field - 1 : field;
      std::memcpy(value, found.data(), std::min(found.size(), room));
      return 1;
    }
  } catch (...) {
    // Out of memory: treated as not found.
  }
  if (default_value != nullptr) std::strncpy(value, default_value, field);
  return 0;
}

}  // namespace

extern "C" {

int kslink_cfg_read_string(const char* section, const char* key, char* value, int size,
                           const char* default_value, const char* file) {
  return read_value(section, key, value, size, default_value, file, Copy::kTerminated);
}

int kslink_cfg_read_raw(const char* section, const char* key, char* value, int size,
                        const char* default_value, const char* file) {
  return read_value(section, key, value, size, default_value, file, Copy::kRaw);
}

int kslink_cfg_read_int(const char* section, const char* key, int default_value, const char* file) {
  char buf[32] = {};
  if (kslink_cfg_read_string(section, key, buf, sizeof buf, nullptr, file) == 0) {
    return default_value;
  }
  return std::atoi(buf);
}

int kslink_cfg_write_string(const char* section, const char* key, const char* value,
                            const char* file) {
  bool ok = KSLINK_CFG_EXPECT(section != nullptr && strlen(section),
                              "section != NULL && strlen(section)");
  ok = KSLINK_CFG_EXPECT(key != nullptr && strlen(key), "key != NULL && strlen(key)") && ok;
  ok = KSLINK_CFG_EXPECT(value != nullptr, "value != NULL") && ok;
  ok = KSLINK_CFG_EXPECT(file != nullptr, "file !=NULL") && ok;
  if (!ok) return 0;
  // A line break would split the entry and could add keys or sections of its own.
  if (!KSLINK_CFG_EXPECT(single_line(section) && single_line(key) && single_line(value),
                         "single_line(section) && single_line(key) && single_line(value)")) {
    return 0;
  }
  try {
    std::string old_text;
    switch (kslink::utils::load_cfg_text(file, old_text)) {
      case CfgLoad::kOk:
      case CfgLoad::kMissing:
        break;
      case CfgLoad::kTooBig:  // rewriting only the part read would cut the file
        kslink::utils::report_failed_condition("i < MAX_FILE_SIZE", __FILE__, __LINE__);
        return 0;
      case CfgLoad::kUnreadable:
        return 0;
    }
    // A zero byte would end the text early and drop what follows it.
    const char* buf = old_text.c_str();
    const std::size_t len = old_text.size();
    if (!KSLINK_CFG_EXPECT(strlen(buf) == len, "strlen(buf) == len")) return 0;

    CfgPositions pos;
    const bool key_found = kslink::utils::find_cfg_key(old_text, section, key, pos);
    const std::string new_text =
        kslink::utils::build_cfg_text(old_text, pos, key_found, section, key, value);
    const std::size_t new_len = new_text.size();
    if (!KSLINK_CFG_EXPECT(new_len < MAX_FILE_SIZE, "new_len < MAX_FILE_SIZE")) return 0;
    return kslink::utils::replace_file_contents(file, new_text) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

int kslink_cfg_load(const char* file, char* buffer, int* size) {
  const char* buf = buffer;
  bool ok = KSLINK_CFG_EXPECT(buf != nullptr, "buf !=NULL");
  ok = KSLINK_CFG_EXPECT(file != nullptr, "file !=NULL") && ok;
  if (!ok) return 0;
  try {
    std::string text;
    if (!load_for_reading(file, text)) return 0;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    if (size != nullptr) *size = static_cast<int>(text.size());
    return 1;
  } catch (...) {
    return 0;
  }
}

int kslink_cfg_find(const char* section, const char* key, const char* buffer, int positions[6]) {
  const char* buf = buffer;
  bool ok = KSLINK_CFG_EXPECT(section != nullptr && strlen(section),
                              "section != NULL && strlen(section)");
  ok = KSLINK_CFG_EXPECT(key != nullptr && strlen(key), "key != NULL && strlen(key)") && ok;
  ok = KSLINK_CFG_EXPECT(buf != nullptr, "buf !=NULL") && ok;
  ok = KSLINK_CFG_EXPECT(positions != nullptr, "positions != NULL") && ok;
  if (!ok) return 0;
  // The buffer is a loaded file: at most MAX_FILE_SIZE - 1 characters are looked at.
  const std::string_view text(buf, strnlen(buf, MAX_FILE_SIZE - 1));
  CfgPositions pos;
  const bool found = kslink::utils::find_cfg_key(text, section, key, pos);
  const int out[6] = {pos.section_start, pos.section_end, pos.key_start,
                      pos.key_end,       pos.value_start, pos.value_end};
  std::memcpy(positions, out, sizeof out);
  return found ? 1 : 0;
}

}  // extern "C"
