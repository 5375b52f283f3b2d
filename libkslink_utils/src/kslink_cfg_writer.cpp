// Building the new text of a configuration file and replacing the file in one step.
#include "libkslink_utils/src/kslink_cfg_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace kslink::utils {
namespace {

std::string section_and_key(std::string_view section, std::string_view key,
                            std::string_view value) {
  std::string s;
  s.append("[").append(section).append("]\n");
  s.append(key).append("=").append(value).append("\n");
  return s;
}

// The path that the new text goes to: the target of a symbolic link, or `file` itself.
bool resolve_target(const char* file, std::string& target, struct stat& st, bool& exists) {
  if (::stat(file, &st) != 0) {
    if (errno != ENOENT) return false;
    exists = false;
    target = file;
    return true;
  }
  exists = true;
  char* real = ::realpath(file, nullptr);
  if (real == nullptr) return false;
  target = real;
  std::free(real);
  return true;
}

bool write_all(int fd, std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Creates a fresh file beside `target`; its mode follows the umask as fopen(..., "w") would.
int create_temp_beside(const std::string& target, std::string& temp_path) {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp_path = target + ".tmp." + std::to_string(::getpid()) + "." +
                std::to_string(counter.fetch_add(1, std::memory_order_relaxed));
    const int fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

}  // namespace

std::string build_cfg_text(std::string_view old_text, const CfgPositions& positions, bool key_found,
                           std::string_view section, std::string_view key, std::string_view value) {
  std::string text;
  if (positions.section_start < 0) {
    // No such section: a new one at the end.
    if (!old_text.empty()) text.append(old_text).append("\n");
    text.append(section_and_key(section, key, value));
  } else if (!key_found) {
    // The new key becomes the section's first line.
    const auto at = static_cast<std::size_t>(positions.section_end);
    text.append(old_text.substr(0, at));
    text.append(key).append("=").append(value).append("\n");
    text.append(old_text.substr(at));
  } else {
    // Only the value changes; the rest of the line and of the file stays.
    text.append(old_text.substr(0, static_cast<std::size_t>(positions.value_start)));
    text.append(value);
    text.append(old_text.substr(static_cast<std::size_t>(positions.value_end)));
  }
  return text;
}

bool replace_file_contents(const char* file, std::string_view text) {
  std::string target;
  struct stat st {};
  bool exists = false;
  if (!resolve_target(file, target, st, exists)) return false;

  std::string temp_path;
  const int fd = create_temp_beside(target, temp_path);
  if (fd < 0) return false;
  bool ok = write_all(fd, text);
  if (ok && exists) ok = ::fchmod(fd, st.st_mode & 07777) == 0;
  if (ok) ok = ::fsync(fd) == 0;
  if (::close(fd) != 0) ok = false;
  if (ok) ok = std::rename(temp_path.c_str(), target.c_str()) == 0;
  if (!ok) ::unlink(temp_path.c_str());
  return ok;
}

}  // namespace kslink::utils
