// File-backed registry keys and values.
#include "frontend/registry_store.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "platform/platform.h"

namespace sdk {
namespace {

namespace fs = std::filesystem;

constexpr size_t kMaxValueFile = 4096;  // a value line longer than this is not ours

void set_error(std::string* error, const std::string& text) {
  if (error != nullptr) *error = text;
}

}  // namespace

// With neither a root nor a state folder, root_ stays empty, and reads, writes and deletions then
// refuse rather than work on paths from the file system's top.
RegistryStore::RegistryStore(std::string root) : root_(std::move(root)) {
  if (root_.empty()) {
    const std::string state = platform::state_dir();
    if (!state.empty()) root_ = state + "/registry";
  }
}

std::string RegistryStore::key_path(std::string_view key) const {
  std::string path = root_;
  size_t start = 0;
  while (start <= key.size()) {
    size_t end = key.find('\\', start);
    if (end == std::string_view::npos) end = key.size();
    if (end > start) {
      path += '/';
      path += platform::sanitize_name(key.substr(start, end - start));
    }
    // Steps past the separator. After the last part end equals the size, so start becomes size + 1
    // and the loop ends.
    start = end + 1;
  }
  return path;
}

// The error_code overload makes a failed lookup count as a missing key instead of throwing.
bool RegistryStore::key_exists(std::string_view key) const {
  std::error_code ec;
  return !root_.empty() && fs::is_directory(key_path(key), ec);
}

bool RegistryStore::create_key(std::string_view key, std::string* error) {
  if (root_.empty()) {
    set_error(error, "no state folder");
    return false;
  }
  std::error_code ec;
  fs::create_directories(key_path(key), ec);
  // The error code decides, not the returned bool, which is also false for a folder that was there
  // already: creating an existing key succeeds.
  if (ec) {
    set_error(error, ec.message());
    return false;
  }
  return true;
}

bool RegistryStore::delete_key(std::string_view key) {
  if (root_.empty()) return false;
  std::error_code ec;
  // remove_all gives 0 for a missing path but the largest uintmax_t on an error, which would pass
  // the first test, hence the second.
  return fs::remove_all(key_path(key), ec) > 0 && !ec;
}

// Both setters end here. The key must exist already; a write does not create it.
bool RegistryStore::write_value(std::string_view key, std::string_view value,
                                const std::string& line, std::string* error) {
  if (!key_exists(key)) {
    set_error(error, "no such key");
    return false;
  }
  const std::string path = key_path(key) + "/" + platform::sanitize_name(value);
  // Lies beside its target, so the rename stays within one folder and a reader finds either the
  // old line or the new one.
  const std::string temporary = path + ".new";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << line << '\n';
    // Pushes the buffered bytes out, so that a failed write shows in the stream's state before the
    // rename.
    out.flush();
    if (!out) {
      set_error(error, std::strerror(errno));
      return false;
    }
  }
  std::error_code ec;
  fs::rename(temporary, path, ec);
  if (ec) {
    fs::remove(temporary, ec);
    set_error(error, ec.message());
    return false;
  }
  return true;
}

bool RegistryStore::set_string(std::string_view key, std::string_view value, std::string_view text,
                               std::string* error) {
  // read_value takes only the first line, so whatever followed a break would be lost on reading.
  if (text.find('\n') != std::string_view::npos) {
    set_error(error, "a line break in a string value");
    return false;
  }
  return write_value(key, value, std::string("sz:").append(text), error);
}

bool RegistryStore::set_dword(std::string_view key, std::string_view value, uint32_t number,
                              std::string* error) {
  return write_value(key, value, std::string("dword:").append(std::to_string(number)), error);
}

// A missing file, an empty one and an overlong line all give nullopt. The type prefix stays on the
// line for the getters to test.
std::optional<std::string> RegistryStore::read_value(std::string_view key,
                                                     std::string_view value) const {
  if (root_.empty()) return std::nullopt;
  std::ifstream in(key_path(key) + "/" + platform::sanitize_name(value), std::ios::binary);
  if (!in) return std::nullopt;
  std::string line;
  if (!std::getline(in, line) || line.size() > kMaxValueFile) return std::nullopt;
  return line;
}

std::optional<std::string> RegistryStore::get_string(std::string_view key,
                                                     std::string_view value) const {
  auto line = read_value(key, value);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. A
  // dword value gives nullopt here, not its digits.
  if (!line || line->rfind("sz:", 0) != 0) return std::nullopt;
  return line->substr(3);
}

std::optional<uint32_t> RegistryStore::get_dword(std::string_view key,
                                                 std::string_view value) const {
  auto line = read_value(key, value);
  if (!line || line->rfind("dword:", 0) != 0) return std::nullopt;
  const std::string digits = line->substr(6);
  // The digit test keeps out signs and blanks, which strtoull would accept. Ten digits hold
  // 4294967295 and cannot overflow 64 bits; the range test below turns down 4294967296 and above.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos ||
      digits.size() > 10) {
    return std::nullopt;
  }
  const unsigned long long n = std::strtoull(digits.c_str(), nullptr, 10);
  if (n > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<uint32_t>(n);
}

}  // namespace sdk
