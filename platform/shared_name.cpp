// Shared object names below the namespace prefix, and the owner check of found objects.
#include "platform/shared_name.h"

#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.h"

namespace platform {

std::string shared_object_name(std::string_view name) {
  std::string full = "/";
  full.append(namespace_prefix()).append(".").append(sanitize_name(name));
  return full;
}

const char* untrusted_reason(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return "cannot be examined";
  if (st.st_uid != ::geteuid()) return "belongs to another user";
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) return "is open to group or others";
  return nullptr;
}

}  // namespace platform
