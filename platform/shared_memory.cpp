// POSIX shared memory objects: create-or-open, owner check, size, mapping.
#include "platform/shared_memory.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/platform_log.h"
#include "platform/shared_name.h"

namespace platform {
namespace {

constexpr int kOpenAttempts = 5;  // create/open races with a peer that unlinks

// The descriptor of the object, created when missing; *created tells which happened.
int create_or_open(const std::string& name, bool* created) {
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::fchmod(fd, 0600);  // exactly owner-only, whatever the umask
      *created = true;
      return fd;
    }
    if (errno != EEXIST) return -1;
    fd = ::shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (fd >= 0) {
      *created = false;
      return fd;
    }
    if (errno != ENOENT) return -1;  // ENOENT: removed between the two calls
  }
  return -1;
}

}  // namespace

SharedMemory::OpenResult SharedMemory::open(std::string_view name, size_t size) {
  close();
  full_name_ = shared_object_name(name);
  if (size == 0) {
    PLATFORM_ERROR("shared memory %s: size 0\n", full_name_.c_str());
    return kFailed;
  }
  bool created = false;
  const int fd = create_or_open(full_name_, &created);
  if (fd < 0) {
    PLATFORM_ERROR("shared memory %s: open failed: %s\n", full_name_.c_str(), std::strerror(errno));
    return kFailed;
  }
  const char* why = untrusted_reason(fd);
  struct stat st {};
  if (why == nullptr && ::fstat(fd, &st) != 0) why = "cannot be examined";
  // Both sides grow a fresh object to the same size, so a peer that opens it before its
  // creator has sized it never maps past its end.
  if (why == nullptr && static_cast<size_t>(st.st_size) < size &&
      ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    why = "cannot be sized";
  }
  void* map = MAP_FAILED;
  if (why == nullptr) {
    map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) why = "cannot be mapped";
  }
  if (why != nullptr) {
    ::close(fd);
    PLATFORM_ERROR("shared memory %s refused: it %s\n", full_name_.c_str(), why);
    return kFailed;
  }
  fd_ = fd;
  data_ = static_cast<uint8_t*>(map);
  size_ = size;
  device_ = st.st_dev;
  inode_ = st.st_ino;
  return created ? kCreated : kExisted;
}

void SharedMemory::close() {
  if (data_ != nullptr) ::munmap(data_, size_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  data_ = nullptr;
  size_ = 0;
}

bool SharedMemory::unlink(std::string_view name) {
  return ::shm_unlink(shared_object_name(name).c_str()) == 0;
}

bool SharedMemory::is_named() const {
  if (data_ == nullptr) return false;
  const int fd = ::shm_open(full_name_.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return false;
  struct stat st {};
  const bool same = ::fstat(fd, &st) == 0 && st.st_dev == device_ && st.st_ino == inode_;
  ::close(fd);
  return same;
}

// The check and the removal are one step for every process that removes this object this
// way: they hold the object's own file lock across both, so that none of them can remove a
// new object made under the name between another's check and its removal.
bool SharedMemory::unlink_if_named() const {
  if (fd_ < 0) return false;
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) {
      PLATFORM_ERROR("shared memory %s: lock failed: %s\n", full_name_.c_str(),
                     std::strerror(errno));
      return false;
    }
  }
  const bool removed = is_named() && ::shm_unlink(full_name_.c_str()) == 0;
  ::flock(fd_, LOCK_UN);
  return removed;
}

}  // namespace platform
