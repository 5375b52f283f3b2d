// The registry of the head unit as files: a key is a folder below <state dir>/registry/
// (its path's parts, split at '\', each sanitised like every shared name), a value is a
// file in it named after the value, holding one line: "sz:<text>" or "dword:<number>".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sdk {

class RegistryStore {
 public:
  // The store below root; an empty root means <state dir>/registry.
  explicit RegistryStore(std::string root = {});

  const std::string& root() const { return root_; }
  bool key_exists(std::string_view key) const;
  // Creates the key with its parents; false (with errno's text in *error) on failure.
  bool create_key(std::string_view key, std::string* error = nullptr);
  // Removes the key with its values and subkeys; false when there was none.
  bool delete_key(std::string_view key);
  // Each written in one step (a temporary file renamed into place).
  bool set_string(std::string_view key, std::string_view value, std::string_view text,
                  std::string* error = nullptr);
  bool set_dword(std::string_view key, std::string_view value, uint32_t number,
                 std::string* error = nullptr);
  std::optional<std::string> get_string(std::string_view key, std::string_view value) const;
  std::optional<uint32_t> get_dword(std::string_view key, std::string_view value) const;

  std::string key_path(std::string_view key) const;

 private:
  bool write_value(std::string_view key, std::string_view value, const std::string& line,
                   std::string* error);
  std::optional<std::string> read_value(std::string_view key, std::string_view value) const;

  std::string root_;
};

}  // namespace sdk
