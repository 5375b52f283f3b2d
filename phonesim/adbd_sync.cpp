/*
 * Serves file requests over one stream: stat, folder listing, upload and download. run_sync reads
 * an eight-byte header and a path, then hands over to the matching do_ function, which replies
 * and, for an upload, reads further messages from the same stream. Requests follow one another
 * without separators, so each must consume exactly its own bytes or the next header would be read
 * from the wrong place. A false from a do_ function ends the session.
 */
#include "phonesim/adbd_sync.h"

#include <array>
#include <cstdlib>

#include "phonesim/adbd_message.h"

namespace phonesim::adbd {

namespace {

// Each id is four ASCII letters read as a little-endian word: 0x54415453 is stored as the bytes 53
// 54 41 54, "STAT".
constexpr uint32_t kStat = 0x54415453;
constexpr uint32_t kList = 0x5453494C;
constexpr uint32_t kSend = 0x444E4553;
constexpr uint32_t kRecv = 0x56434552;
constexpr uint32_t kDent = 0x544E4544;
constexpr uint32_t kDone = 0x454E4F44;
constexpr uint32_t kData = 0x41544144;
constexpr uint32_t kOkay = 0x59414B4F;
constexpr uint32_t kFail = 0x4C494146;
constexpr uint32_t kQuit = 0x54495551;

// A reply of little-endian words, then optional bytes.
bool reply(Stream& stream, std::initializer_list<uint32_t> words,
           std::span<const uint8_t> tail = {}) {
  // Words and tail go out in a single write, so the stream's writer lock keeps the reply in one
  // piece.
  std::vector<uint8_t> out(words.size() * 4);
  size_t off = 0;
  for (uint32_t w : words) {
    put_le32(out, off, w);
    off += 4;
  }
  out.insert(out.end(), tail.begin(), tail.end());
  return stream.write(out);
}

void fail(Stream& stream, const std::string& text) {
  reply(stream, {kFail, static_cast<uint32_t>(text.size())},
        std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

bool read_text(Stream& stream, uint32_t length, std::string* out) {
  out->assign(length, '\0');
  return stream.read_exact(std::span(reinterpret_cast<uint8_t*>(out->data()), out->size()));
}

bool do_stat(AdbdSystem& system, Stream& stream, const std::string& path) {
  // A path that cannot be found is not an error here: it is answered with a default FileInfo, and
  // the session goes on.
  const FileInfo info = system.stat(path).value_or(FileInfo{});
  return reply(stream, {kStat, info.mode, static_cast<uint32_t>(info.size), info.mtime});
}

bool do_list(AdbdSystem& system, Stream& stream, const std::string& path) {
  std::vector<DirEntry> entries;
  system.fs().list(path, &entries);  // a missing folder lists nothing
  for (const DirEntry& e : entries) {
    if (!reply(stream,
               {kDent, e.info.mode, static_cast<uint32_t>(e.info.size), e.info.mtime,
                static_cast<uint32_t>(e.name.size())},
               std::span(reinterpret_cast<const uint8_t*>(e.name.data()), e.name.size()))) {
      return false;
    }
  }
  // The end marker has as many words as an entry's header, so the host can read 20 bytes each time
  // before looking at the id.
  return reply(stream, {kDone, 0, 0, 0, 0});
}

// SEND: "path,mode", then DATA... DONE. false ends the service.
bool do_send(AdbdSystem& system, Stream& stream, const std::string& spec) {
  // The last comma separates the mode, so a path may contain commas: "/a,b,33188" gives /a,b and
  // 33188, which is 0100644 in octal. The mode is written in decimal.
  const size_t comma = spec.rfind(',');
  std::string path = spec;
  uint32_t mode = 0644;
  if (comma != std::string::npos) {
    path = spec.substr(0, comma);
    mode = static_cast<uint32_t>(std::strtoul(spec.c_str() + comma + 1, nullptr, 10));
  }
  if (stream.vanish_at("push:" + path)) return false;
  // Found out now, answered after DONE: the host sends its data without waiting.
  std::string error;
  if (path.empty() || path[0] != '/') {
    error = "path must be absolute: " + path;
  } else if (const auto info = system.stat(path); info && info->is_directory()) {
    error = "couldn't create file: Is a directory";
  } else {
    const auto parent = system.stat(FileSystem::dirname(FileSystem::normalize(path)));
    if (!parent)
      error = "couldn't create file: No such file or directory";
    else if (!parent->is_directory())
      error = "couldn't create file: Not a directory";
  }

  std::vector<uint8_t> data;
  std::array<uint8_t, 8> header{};
  const uint64_t capacity = system.config().fs_capacity;
  while (true) {
    if (!stream.read_exact(header)) return false;
    const uint32_t id = get_le32(header, 0), length = get_le32(header, 4);
    if (id == kDone) {
      if (error.empty()) {
        // A cut of zero or more shortens a longer upload, while a negative one leaves it whole.
        // With a cut of 10, a 25-byte push stores 10 bytes and is still answered with OKAY if the
        // write succeeds.
        if (const int64_t cut = system.cut_pushes();
            cut >= 0 && data.size() > static_cast<uint64_t>(cut)) {
          data.resize(static_cast<size_t>(cut));
        }
        // In DONE the second header word is the file's modification time, not a byte count, so
        // nothing follows it.
        const FsError e = system.fs().write(path, std::move(data), mode, length);
        if (e != FsError::kNone) error = std::string("couldn't write file: ") + to_string(e);
      }
      if (!error.empty()) {
        fail(stream, error);
        return false;
      }
      return reply(stream, {kOkay, 0});
    }
    if (id != kData) {
      fail(stream, "invalid data message");
      return false;
    }
    // Checked before any buffer is sized from it, as the length comes from the host.
    if (length > kSyncMaxData) {
      fail(stream, "data too large: " + std::to_string(length) + " bytes");
      return false;
    }
    const size_t old = data.size();
    // Stops the upload from growing in memory beyond the file system's capacity: with a capacity
    // of 100 and 60 bytes held, a block of 50 is refused.
    if (error.empty() && old + length > capacity) {
      error = std::string("couldn't write file: ") + to_string(FsError::kNoSpace);
    }
    if (!error.empty()) {
      // After an error the blocks must still be read, or their bytes would be taken for headers.
      // What was gathered is dropped, and the first error is kept for the answer to DONE.
      std::vector<uint8_t> discard(length);
      if (!stream.read_exact(discard)) return false;
      data.clear();
      continue;
    }
    data.resize(old + length);
    if (!stream.read_exact(std::span(data).subspan(old))) return false;
  }
}

bool do_recv(AdbdSystem& system, Stream& stream, const std::string& path) {
  FileData data;
  const FsError e = system.fs().read(path, &data);
  if (e != FsError::kNone) {
    fail(stream, std::string("open failed: ") + to_string(e));
    return false;
  }
  // Sends blocks of at most kSyncMaxData bytes, the last one holding the rest. An empty file skips
  // the loop and gets DONE alone.
  for (size_t pos = 0; pos < data->size(); pos += kSyncMaxData) {
    const size_t n = std::min(kSyncMaxData, data->size() - pos);
    if (!reply(stream, {kData, static_cast<uint32_t>(n)}, std::span(*data).subspan(pos, n))) {
      return false;
    }
  }
  return reply(stream, {kDone, 0});
}

}  // namespace

void run_sync(AdbdSystem& system, Stream& stream) {
  std::array<uint8_t, 8> header{};
  // The loop also ends here when the stream closes, even partway through a header.
  while (stream.read_exact(header)) {
    const uint32_t id = get_le32(header, 0), length = get_le32(header, 4);
    if (id == kQuit) return;
    if (id != kStat && id != kList && id != kSend && id != kRecv) {
      fail(stream, "unknown sync command");
      return;
    }
    // Bounds the allocation in read_text, which sizes the string before any byte arrives.
    if (length > kSyncMaxPath) {
      fail(stream, "path too long: " + std::to_string(length) + " bytes");
      return;
    }
    std::string path;
    if (!read_text(stream, length, &path)) return;
    bool ok = false;
    if (id == kStat)
      ok = do_stat(system, stream, path);
    else if (id == kList)
      ok = do_list(system, stream, path);
    else if (id == kSend)
      ok = do_send(system, stream, path);
    else
      ok = do_recv(system, stream, path);
    if (!ok) return;
  }
}

}  // namespace phonesim::adbd
