/*
 * Holds the whole tree as one sorted map from normalized path to node, so a path is found with one
 * lookup and everything below a folder is one unbroken run of keys. A node without data is a
 * folder; a file's bytes sit in an immutable shared block that is replaced, not edited. Helpers
 * ending in _locked expect a normalized path and mu_ already held, and mu_ is not recursive.
 * Whatever changes file contents in nodes_ has to adjust used_ under the same lock, because write
 * checks capacity against it.
 */
#include "phonesim/adbd_fs.h"

#include <ctime>

namespace phonesim::adbd {

namespace {

// The separator test keeps "/data/app2" from counting as below "/data/app". A path is not under
// itself.
bool is_under(const std::string& path, const std::string& dir) {
  if (dir == "/") return path.size() > 1;
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
         path[dir.size()] == '/';
}

}  // namespace

uint32_t now_seconds() { return static_cast<uint32_t>(std::time(nullptr)); }

const char* to_string(FsError error) {
  switch (error) {
    case FsError::kNone:
      return "Success";
    case FsError::kNotFound:
      return "No such file or directory";
    case FsError::kNotDirectory:
      return "Not a directory";
    case FsError::kIsDirectory:
      return "Is a directory";
    case FsError::kExists:
      return "File exists";
    case FsError::kNotEmpty:
      return "Directory not empty";
    case FsError::kNoSpace:
      return "No space left on device";
    case FsError::kInvalid:
      return "Invalid argument";
  }
  return "?";
}

FileSystem::FileSystem(uint64_t capacity) : capacity_(capacity) { reset(); }

// Blocks already handed out by read stay valid, since their holders share ownership.
void FileSystem::reset() {
  std::lock_guard lock(mu_);
  nodes_.clear();
  used_ = 0;
  const uint32_t now = now_seconds();
  for (const char* dir :
       {"/", "/data", "/data/local", "/data/app", "/sdcard", "/system", "/system/bin"}) {
    nodes_[dir] = Node{kModeDirectory | 0755, now, nullptr};
  }
  nodes_["/data/local/tmp"] = Node{kModeDirectory | 0771, now, nullptr};
}

// Collects the parts in order and lets ".." drop the last one: "b/../c" with cwd "/a" goes a, b,
// back to a, then c, giving "/a/c". An empty path yields cwd itself.
std::string FileSystem::normalize(std::string_view path, std::string_view cwd) {
  std::vector<std::string> parts;
  auto add = [&parts](std::string_view text) {
    size_t pos = 0;
    while (pos <= text.size()) {
      size_t end = text.find('/', pos);
      if (end == std::string_view::npos) end = text.size();
      const std::string_view part = text.substr(pos, end - pos);
      if (part == "..") {
        // At the root there is nothing to drop, so "/../x" becomes "/x".
        if (!parts.empty()) parts.pop_back();
      } else if (!part.empty() && part != ".") {
        parts.emplace_back(part);
      }
      pos = end + 1;
    }
  };
  if (path.empty() || path[0] != '/') add(cwd);
  add(path);
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

// The parent of "/" is "/" again, so a loop that climbs with dirname must stop there by itself.
std::string FileSystem::dirname(std::string_view normalized) {
  const size_t slash = normalized.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return "/";
  return std::string(normalized.substr(0, slash));
}

// Works on raw paths too: "/sdcard/x/" gives "x", while "/" gives an empty string.
std::string FileSystem::basename(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

FileInfo FileSystem::info_of(const Node& node) const {
  // Folders have no data and report a fixed 4096 bytes, which used_ does not include.
  return {node.mode, node.data ? node.data->size() : 4096u, node.mtime};
}

std::optional<FileInfo> FileSystem::stat(const std::string& path) const {
  std::lock_guard lock(mu_);
  const auto it = nodes_.find(normalize(path));
  if (it == nodes_.end()) return std::nullopt;
  return info_of(it->second);
}

// Shares the stored block instead of copying it, so the caller's bytes stay the same even if the
// file is later replaced or removed.
FsError FileSystem::read(const std::string& path, FileData* out) const {
  std::lock_guard lock(mu_);
  const auto it = nodes_.find(normalize(path));
  // If "/data/f" is a file, reading "/data/f/x" reports kNotDirectory rather than kNotFound.
  if (it == nodes_.end())
    return parent_ok_locked(normalize(path)) == FsError::kNotDirectory ? FsError::kNotDirectory
                                                                       : FsError::kNotFound;
  if (!it->second.data) return FsError::kIsDirectory;
  *out = it->second.data;
  return FsError::kNone;
}

// Children sort right after "path/"; a sibling such as "path-x" sorts between the folder
// and its children, so the search starts at "path/".
std::map<std::string, FileSystem::Node>::const_iterator FileSystem::first_child_locked(
    const std::string& path) const {
  auto it = nodes_.lower_bound(path == "/" ? "/" : path + "/");
  // For the root the search lands on "/" itself, which is not its own child.
  if (it != nodes_.end() && it->first == "/") ++it;
  return it;
}

FsError FileSystem::parent_ok_locked(const std::string& path) const {
  // Every folder on the way must exist and be a folder.
  std::string dir = dirname(path);
  // Climbs from the nearest folder to the root, so the nearest obstacle decides the error.
  while (true) {
    const auto it = nodes_.find(dir);
    if (it == nodes_.end()) return FsError::kNotFound;
    if (it->second.data) return FsError::kNotDirectory;
    if (dir == "/") return FsError::kNone;
    dir = dirname(dir);
  }
}

FsError FileSystem::write(const std::string& raw, std::vector<uint8_t> data, uint32_t mode,
                          uint32_t mtime) {
  const std::string path = normalize(raw);
  std::lock_guard lock(mu_);
  if (path == "/") return FsError::kIsDirectory;
  if (const FsError e = parent_ok_locked(path); e != FsError::kNone) return e;
  // Inserts an empty node when the path is new. Stored nodes carry type bits, so mode 0 below
  // means "just inserted".
  Node& node = nodes_[path];
  if (node.mode != 0 && !node.data) return FsError::kIsDirectory;
  const uint64_t old = node.data ? node.data->size() : 0;
  // The old size comes off first, because the new data replaces it: with capacity 100 and 90 used,
  // growing a 30-byte file to 40 gives exactly 100 and fits.
  if (used_ - old + data.size() > capacity_) {
    // Takes the placeholder out again; an existing file keeps its old contents.
    if (node.mode == 0) nodes_.erase(path);
    return FsError::kNoSpace;
  }
  used_ = used_ - old + data.size();
  node.mode = kModeRegular | (mode & 07777);
  node.mtime = mtime ? mtime : now_seconds();
  node.data = std::make_shared<const std::vector<uint8_t>>(std::move(data));
  return FsError::kNone;
}

// Takes no lock here, since read, stat and write each lock mu_. A missing file is created with
// mode 0644, and a missing parent is reported by write.
FsError FileSystem::append(const std::string& path, std::string_view text) {
  FileData old;
  uint32_t mode = 0644;
  const FsError e = read(path, &old);
  if (e == FsError::kIsDirectory || e == FsError::kNotDirectory) return e;
  std::vector<uint8_t> data;
  if (old) {
    data = *old;
    mode = stat(path).value_or(FileInfo{}).mode;
  }
  data.insert(data.end(), text.begin(), text.end());
  return write(path, std::move(data), mode);
}

FsError FileSystem::mkdir(const std::string& raw, uint32_t mode, bool parents) {
  const std::string path = normalize(raw);
  std::lock_guard lock(mu_);
  if (const auto it = nodes_.find(path); it != nodes_.end()) {
    // A file in the way is an error even with parents set; only an existing folder is then
    // accepted.
    if (it->second.data) return FsError::kExists;
    return parents ? FsError::kNone : FsError::kExists;
  }
  if (parents) {
    // Make every missing folder from the top down.
    std::vector<std::string> missing;
    // Ends at the latest at "/", which reset creates and remove refuses to delete.
    for (std::string dir = path; nodes_.find(dir) == nodes_.end(); dir = dirname(dir)) {
      missing.push_back(dir);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      // If the nearest existing ancestor is a file, this fails on the first round, before any
      // folder is made.
      if (const FsError e = parent_ok_locked(*it); e != FsError::kNone) return e;
      nodes_[*it] = Node{kModeDirectory | (mode & 07777), now_seconds(), nullptr};
    }
    return FsError::kNone;
  }
  if (const FsError e = parent_ok_locked(path); e != FsError::kNone) return e;
  nodes_[path] = Node{kModeDirectory | (mode & 07777), now_seconds(), nullptr};
  return FsError::kNone;
}

FsError FileSystem::remove(const std::string& raw, bool recursive) {
  const std::string path = normalize(raw);
  std::lock_guard lock(mu_);
  const auto it = nodes_.find(path);
  if (it == nodes_.end()) return FsError::kNotFound;
  if (path == "/") return FsError::kInvalid;
  if (!it->second.data) {
    auto child = first_child_locked(path);
    const bool empty = child == nodes_.end() || !is_under(child->first, path);
    if (!empty && !recursive) return FsError::kNotEmpty;
    // Children are erased first, each file giving its bytes back to used_; the folder's own node
    // goes last.
    while (child != nodes_.end() && is_under(child->first, path)) {
      if (child->second.data) used_ -= child->second.data->size();
      child = nodes_.erase(child);
    }
  } else {
    used_ -= it->second.data->size();
  }
  nodes_.erase(path);
  return FsError::kNone;
}

FsError FileSystem::chmod(const std::string& path, uint32_t permissions) {
  std::lock_guard lock(mu_);
  const auto it = nodes_.find(normalize(path));
  if (it == nodes_.end()) return FsError::kNotFound;
  // The type bits must survive, or a folder would no longer report itself as one.
  it->second.mode = (it->second.mode & kModeTypeMask) | (permissions & 07777);
  return FsError::kNone;
}

FsError FileSystem::set_mtime(const std::string& path, uint32_t mtime) {
  std::lock_guard lock(mu_);
  const auto it = nodes_.find(normalize(path));
  if (it == nodes_.end()) return FsError::kNotFound;
  // Stored as given: 0 stays 0 here, while write turns it into the current time.
  it->second.mtime = mtime;
  return FsError::kNone;
}

FsError FileSystem::list(const std::string& raw, std::vector<DirEntry>* out) const {
  const std::string path = normalize(raw);
  std::lock_guard lock(mu_);
  const auto it = nodes_.find(path);
  if (it == nodes_.end()) return FsError::kNotFound;
  if (it->second.data) return FsError::kNotDirectory;
  // Cleared only after the checks, so a failed call leaves the caller's list untouched.
  out->clear();
  for (auto child = first_child_locked(path); child != nodes_.end() && is_under(child->first, path);
       ++child) {
    const std::string_view rest =
        std::string_view(child->first).substr(path == "/" ? 1 : path.size() + 1);
    // The walk meets descendants at every depth; for "/data" it keeps "local" and skips
    // "local/tmp".
    if (rest.find('/') == std::string_view::npos) {
      out->push_back({std::string(rest), info_of(child->second)});
    }
  }
  return FsError::kNone;
}

uint64_t FileSystem::used() const {
  std::lock_guard lock(mu_);
  return used_;
}

}  // namespace phonesim::adbd
