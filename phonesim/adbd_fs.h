// The phone's file system, in memory: folders and regular files with a mode (type bits
// and permissions, as stat reports them) and a modification time in seconds. Paths are
// absolute; "." and ".." and repeated slashes are resolved. Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace phonesim::adbd {

constexpr uint32_t kModeTypeMask = 0170000;
constexpr uint32_t kModeDirectory = 0040000;
constexpr uint32_t kModeRegular = 0100000;

// Errors as the phone's tools print them.
enum class FsError {
  kNone,
  kNotFound,
  kNotDirectory,
  kIsDirectory,
  kExists,
  kNotEmpty,
  kNoSpace,
  kInvalid
};
const char* to_string(FsError error);  // "No such file or directory", ...

struct FileInfo {
  uint32_t mode = 0;  // 0 when the path does not exist
  uint64_t size = 0;
  uint32_t mtime = 0;
  bool is_directory() const { return (mode & kModeTypeMask) == kModeDirectory; }
  bool is_regular() const { return (mode & kModeTypeMask) == kModeRegular; }
};

struct DirEntry {
  std::string name;
  FileInfo info;
};

using FileData = std::shared_ptr<const std::vector<uint8_t>>;

class FileSystem {
 public:
  // capacity: bytes all files together may hold.
  explicit FileSystem(uint64_t capacity = 1ull << 30);

  // Back to the first tree: /, /data, /data/local, /data/local/tmp, /data/app, /sdcard,
  // /system, /system/bin.
  void reset();

  // "/a/b/../c" -> "/a/c"; a relative path is taken from `cwd`.
  static std::string normalize(std::string_view path, std::string_view cwd = "/");
  static std::string dirname(std::string_view normalized);
  static std::string basename(std::string_view path);

  std::optional<FileInfo> stat(const std::string& path) const;
  FsError read(const std::string& path, FileData* out) const;
  // Creates or replaces a regular file; the parent must be an existing folder. mode's
  // type bits are set to a regular file's. mtime 0: now.
  FsError write(const std::string& path, std::vector<uint8_t> data, uint32_t mode,
                uint32_t mtime = 0);
  FsError append(const std::string& path, std::string_view text);
  FsError mkdir(const std::string& path, uint32_t mode = 0755, bool parents = false);
  // A folder only when recursive or empty.
  FsError remove(const std::string& path, bool recursive);
  FsError chmod(const std::string& path, uint32_t permissions);
  FsError set_mtime(const std::string& path, uint32_t mtime);
  // Entries of a folder, sorted by name.
  FsError list(const std::string& path, std::vector<DirEntry>* out) const;
  uint64_t used() const;

 private:
  struct Node {
    uint32_t mode = 0;
    uint32_t mtime = 0;
    FileData data;  // regular files only
  };
  FsError parent_ok_locked(const std::string& path) const;
  std::map<std::string, Node>::const_iterator first_child_locked(const std::string& path) const;
  FileInfo info_of(const Node& node) const;

  const uint64_t capacity_;
  mutable std::mutex mu_;              // guards nodes_ and used_
  std::map<std::string, Node> nodes_;  // by normalized path
  uint64_t used_ = 0;                  // bytes of every file
};

uint32_t now_seconds();

}  // namespace phonesim::adbd
