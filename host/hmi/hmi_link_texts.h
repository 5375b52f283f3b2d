// The texts the HMI bridge reads from outside and sends to the phone: the Bluetooth
// addresses in their mappings, the version file, and the head unit's HUINFO value.
#pragma once

#include <cjson/cJSON.h>

#include <string>
#include <string_view>

namespace host::hmi {

// A text as a 50-byte field keeps it: up to its first zero byte, at most 49 characters.
std::string bounded_text(std::string_view text);

// The zero-terminated text in the 50-byte address mapping of that name; "" when the
// mapping cannot be opened (logged) or holds nothing.
std::string read_address_mapping(const char* name);

// The version file's text (below KSLINK_ROOT), cut at 31 characters; false when the file
// cannot be opened.
bool read_version_text(std::string* text);

// {"huid":"BT@<address>","platform":"2","app_watch_perms":"1","legal_app_watch":"1"},
// printed unformatted (the address escaped as JSON).
std::string head_unit_json(std::string_view address);

// HUINFO's value "(sssss)": version text, "001", "233", "101", head-unit JSON. Null (logged)
// when the head unit's address is not exactly 17 characters or the version file cannot be
// opened: then no HUINFO goes out.
cJSON* make_huinfo(std::string_view head_unit_address);

}  // namespace host::hmi
