// Named shared memory on POSIX shared memory objects ("/<namespace>.<name>"), owner-only.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// One mapping of a named object. Not thread-safe: its owner serialises open and close.
class SharedMemory {
 public:
  // open() results; kExisted is the code callers report as "already existed".
  enum OpenResult : int { kFailed = 0, kCreated = 1, kExisted = 2 };

  SharedMemory() = default;
  ~SharedMemory() { close(); }
  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;

  // Creates the object (zero-filled, 0600) or opens the existing one, and maps size bytes
  // of it read-write; an object found smaller is grown to size. An object that is not this
  // user's private object is refused. Closes what was open first.
  OpenResult open(std::string_view name, size_t size);
  void close();
  bool is_open() const { return data_ != nullptr; }
  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  const std::string& full_name() const { return full_name_; }

  // Removes the name; mappings that are open stay valid. false when there was none.
  static bool unlink(std::string_view name);
  // Whether the name still names the object mapped here (not removed, nor made again).
  bool is_named() const;
  // Removes the name only while it still names the object mapped here. false otherwise.
  // Check and removal are one step against every other caller of this on the same object.
  bool unlink_if_named() const;

 private:
  int fd_ = -1;  // kept open while mapped, for unlink_if_named's file lock
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  std::string full_name_;
  // The mapped object, to tell it from one made later under the same name.
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

}  // namespace platform
