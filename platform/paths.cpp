// Fixed paths below KSLINK_ROOT, the private runtime and state folders, shared names.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "platform/platform_log.h"

namespace platform {
namespace {

std::string env_or(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  return (value != nullptr && *value != '\0') ? std::string(value) : std::string(fallback);
}

// Turns runs of '/' into one and drops a trailing '/' (except for the root itself), so
// that lstat() looks at the folder and not through a link named by it.
std::string normalize_dir(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// mkdir -p; every folder made here gets exactly 0700 whatever the umask (so that the
// next step can be made in it). false when a step cannot be created.
bool make_dirs(const std::string& path) {
  for (size_t end = 1; end <= path.size(); ++end) {
    if (end != path.size() && path[end] != '/') continue;
    const std::string step = path.substr(0, end);
    if (::mkdir(step.c_str(), 0700) == 0) {
      ::chmod(step.c_str(), 0700);
    } else if (errno != EEXIST) {
      return false;
    }
  }
  return true;
}

// Why a folder must not hold our objects, or nullptr when it may.
const char* unsafe_reason(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "cannot be read";
  if (S_ISLNK(st.st_mode)) return "is a symbolic link";
  if (!S_ISDIR(st.st_mode)) return "is not a folder";
  if (st.st_uid != ::geteuid()) return "is not owned by this user";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "is writable by others";
  return nullptr;
}

// The folder and, when it must not be used, why.
struct DirCheck {
  std::string path;
  std::string why;  // "" when the folder may be used
};

DirCheck check_dir(std::string_view wanted_path) {
  DirCheck check{normalize_dir(wanted_path), std::string()};
  if (!make_dirs(check.path)) {
    check.why = std::string("cannot be created: ") + std::strerror(errno);
  } else if (const char* why = unsafe_reason(check.path)) {
    check.why = why;
  }
  return check;
}

// The folder, or "" (logged) when it is refused. A refused folder is never replaced by
// another one: the programs that meet through it would each pick a different one.
std::string private_dir(std::string_view wanted_path) {
  const DirCheck check = check_dir(wanted_path);
  if (check.why.empty()) return check.path;
  PLATFORM_ERROR("folder %s refused: it %s\n", check.path.c_str(), check.why.c_str());
  return std::string();
}

std::string wanted_runtime_dir() {
  std::string wanted = env_or("KSLINK_RUNTIME_DIR", "");
  if (wanted.empty()) {
    const std::string xdg = env_or("XDG_RUNTIME_DIR", "");
    wanted = xdg.empty() ? "/tmp/kslink-" + std::to_string(::geteuid()) : xdg + "/kslink";
  }
  return wanted;
}

bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-';
}

}  // namespace

std::string fixed_path(std::string_view path) {
  std::string joined = env_or("KSLINK_ROOT", "/");
  joined.push_back('/');
  for (char c : path) joined.push_back(c == '\\' ? '/' : c);
  std::string out;
  out.reserve(joined.size());
  for (char c : joined) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  return out;
}

std::string namespace_prefix() { return sanitize_name(env_or("KSLINK_NAMESPACE", "kslink")); }

std::string runtime_dir() { return private_dir(wanted_runtime_dir()); }

std::string runtime_dir_problem() {
  const DirCheck check = check_dir(wanted_runtime_dir());
  return check.why.empty() ? std::string() : "runtime folder " + check.path + " " + check.why;
}

std::string state_dir() {
  std::string wanted = env_or("KSLINK_STATE_DIR", "");
  if (wanted.empty()) {
    const std::string runtime = runtime_dir();
    if (runtime.empty()) return std::string();
    wanted = runtime + "/state";
  }
  return private_dir(wanted);
}

std::string sanitize_name(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (!is_name_char(c)) c = '_';
  }
  if (out.empty() || out == "." || out == "..") out.assign(out.empty() ? 1 : out.size(), '_');
  return out;
}

}  // namespace platform
