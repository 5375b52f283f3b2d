// Addresses, version text and HUINFO (see hmi_link_texts.h).
#include "host/hmi/hmi_link_texts.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "host/assistant/typed_value.h"
#include "host/hmi/hmi_log.h"
#include "host/hmi/hmi_names.h"
#include "platform/platform.h"
#include "platform/shared_memory.h"

namespace host::hmi {
namespace {

// Reads the Bluetooth address mappings and the version file into length-limited strings and builds
// the HUINFO value from such texts. make_huinfo() checks the address length first, then reads the
// version, has head_unit_json() print the JSON and packs five strings in a fixed order. A wrong
// address length or an unreadable version file ends it early with null, before any JSON is built.
constexpr size_t kAddressLength = 17;

struct JsonDeleter {
  void operator()(cJSON* value) const { cJSON_Delete(value); }
};
// Text printed by cJSON comes from cJSON's own allocator, so it must go back through cJSON_free.
struct TextDeleter {
  void operator()(char* text) const { cJSON_free(text); }
};

}  // namespace

std::string bounded_text(std::string_view text) {
  // Without a zero byte find() gives npos and the whole text stays; a 60-character text is then
  // cut to 49 below.
  text = text.substr(0, text.find('\0'));
  return std::string(text.substr(0, kMaxText));
}

std::string read_address_mapping(const char* name) {
  // Opening creates the mapping (zero-filled) when the Bluetooth side has not yet.
  platform::SharedMemory mapping;
  if (mapping.open(name, kAddressMappingSize) == platform::SharedMemory::kFailed) {
    HMI_WARNING("address mapping %s cannot be read: the address stays empty\n", name);
    return std::string();
  }
  const auto* data = reinterpret_cast<const char*>(mapping.data());
  // The length search stops at 50 bytes, so a mapping without a terminator is not read past its
  // end; 50 filled bytes give 49 characters.
  return bounded_text(std::string_view(data, ::strnlen(data, kAddressMappingSize)));
}

bool read_version_text(std::string* text) {
  const std::string path = platform::fixed_path(kVersionFile);
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "r"), std::fclose);
  if (file == nullptr) {
    HMI_WARNING("version file %s cannot be opened: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  char buffer[kMaxVersionText + 1] = {};
  // At most 31 bytes are read, and the text ends at the first zero byte among them. A line break
  // within those bytes stays in the text.
  const size_t n = std::fread(buffer, 1, kMaxVersionText, file.get());
  *text = std::string(buffer, ::strnlen(buffer, n));
  return true;
}

std::string head_unit_json(std::string_view address) {
  std::unique_ptr<cJSON, JsonDeleter> object(cJSON_CreateObject());
  const std::string huid = "BT@" + std::string(address);
  cJSON_AddStringToObject(object.get(), "huid", huid.c_str());
  cJSON_AddStringToObject(object.get(), "platform", "2");
  cJSON_AddStringToObject(object.get(), "app_watch_perms", "1");
  cJSON_AddStringToObject(object.get(), "legal_app_watch", "1");
  // Printing returns null on failure, which becomes an empty string here.
  std::unique_ptr<char, TextDeleter> printed(cJSON_PrintUnformatted(object.get()));
  return printed != nullptr ? std::string(printed.get()) : std::string();
}

cJSON* make_huinfo(std::string_view head_unit_address) {
  // Six two-digit groups and five separators make 17 characters. An address that could not be read
  // is empty and stops here too.
  if (head_unit_address.size() != kAddressLength) {
    HMI_WARNING("no HUINFO: the head unit's address \"%.*s\" is not %zu characters\n",
                static_cast<int>(head_unit_address.size()), head_unit_address.data(),
                kAddressLength);
    return nullptr;
  }
  std::string version;
  if (!read_version_text(&version)) return nullptr;
  const std::string json = head_unit_json(head_unit_address);
  return PackTyped("(sssss)", version.c_str(), "001", "233", "101", json.c_str());
}

}  // namespace host::hmi
