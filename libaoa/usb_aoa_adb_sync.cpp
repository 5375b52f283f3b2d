// The file sync service: push a local file (to a file or into a folder) with its mode and
// time, and pull a file back. One transfer at a time: the buffers and statistics are shared.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "libaoa/usb_aoa_adb.h"
#include "libaoa/usb_aoa_adb_log.h"
#include "libaoa/usb_aoa_adb_transport.h"
#include "libaoa/usb_aoa_state.h"

namespace adb {
namespace {

// -1 for a local file that cannot be read, kStreamFailed when the stream failed.
constexpr int kStreamFailed = -2;

constexpr uint32_t kSyncStat = 0x54415453;  // "STAT"
constexpr uint32_t kSyncSend = 0x444E4553;  // "SEND"
constexpr uint32_t kSyncRecv = 0x56434552;  // "RECV"
constexpr uint32_t kSyncData = 0x41544144;  // "DATA"
constexpr uint32_t kSyncDone = 0x454E4F44;  // "DONE"
constexpr uint32_t kSyncOkay = 0x59414B4F;  // "OKAY"
constexpr uint32_t kSyncFail = 0x4C494146;  // "FAIL"
constexpr uint32_t kSyncQuit = 0x54495551;  // "QUIT"
constexpr size_t kPathMax = 1024;
constexpr size_t kFailTextKept = 256;

constexpr uint32_t kTypeMask = 0xF000;
constexpr uint32_t kTypeDir = 0x4000;
constexpr uint32_t kTypeFile = 0x8000;
constexpr uint32_t kTypeLink = 0xA000;
constexpr uint32_t kTypeChar = 0x2000;
constexpr uint32_t kTypeBlock = 0x6000;

std::mutex sync_mutex;        // one push or pull at a time: guards buffer, stats
std::vector<uint8_t> buffer;  // a DATA header and 65536 bytes

struct Stats {
  long long bytes = 0;
  Clock::time_point start;
  std::string line;
} stats;

void stats_begin() {
  stats.bytes = 0;
  stats.start = Clock::now();
}

void stats_end() {
  if (stats.bytes == 0) return;
  long long t =
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - stats.start).count();
  if (t == 0) t = 1000000;
  char line[128];
  std::snprintf(line, sizeof line, "%lld KB/s (%lld bytes in %lld.%03llds)",
                stats.bytes * 1000000 / t / 1024, stats.bytes, t / 1000000, (t / 1000) % 1000);
  stats.line = line;
  XADB_INFO("%s\n", line);
}

std::string base_name(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

void put_request(std::vector<uint8_t>& out, uint32_t id, uint32_t value) {
  size_t at = out.size();
  out.resize(at + 8);
  put_le32(out.data() + at, id);
  put_le32(out.data() + at + 4, value);
}

int write_request(int handle, uint32_t id, const std::string& text) {
  std::vector<uint8_t> out;
  put_request(out, id, static_cast<uint32_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
  if (transport().writex(handle, out.data(), static_cast<int>(out.size())) != 0) {
    XADB_ERR("adb_writex error\n");
    return -1;
  }
  return 0;
}

// Reads a FAIL's text (its length from the phone, bounded) and records it.
void read_fail_text(int handle, uint32_t length, const std::string& what) {
  std::string text;
  if (length <= ADB_SYNC_DATA_MAX) {
    std::vector<uint8_t> raw(length);
    if (length == 0 || transport().readx(handle, raw.data(), static_cast<int>(length)) == 0) {
      text.assign(raw.begin(), raw.begin() + std::min<size_t>(length, kFailTextKept));
    }
  }
  XADB_ERR("%s: %s\n", what.c_str(), text.c_str());
  set_error(ErrorKind::kPhoneFail, text.empty() ? what + ": failed" : text);
}

// STAT: 0 with the remote mode (0 when the path does not exist), or -1.
int sync_readmode(int handle, const std::string& path, uint32_t* mode) {
  uint8_t reply[16];
  if (write_request(handle, kSyncStat, path) != 0 ||
      transport().readx(handle, reply, sizeof reply) != 0 || get_le32(reply) != kSyncStat) {
    return -1;
  }
  *mode = get_le32(reply + 4);
  return 0;
}

int write_data_file(int handle, const std::string& local) {
  std::FILE* f = std::fopen(local.c_str(), "rb");
  if (f == nullptr) {
    XADB_ERR("error:cannot open '%s'\n", local.c_str());
    set_error(ErrorKind::kOther, "cannot open '" + local + "'");
    return -1;
  }
  buffer.resize(8 + ADB_SYNC_DATA_MAX);
  int result = 0;
  for (;;) {
    size_t n = std::fread(buffer.data() + 8, 1, ADB_SYNC_DATA_MAX, f);
    if (n == 0) {
      if (std::ferror(f)) {
        XADB_ERR("error:cannot read '%s', fread return %d\n", local.c_str(), 0);
        set_error(ErrorKind::kOther, "cannot read '" + local + "'");
        result = -1;  // a partial file must not be completed by DONE
      } else {
        XADB_DBG("feof:(%s), fread return %d\n", local.c_str(), 0);
      }
      break;
    }
    put_le32(buffer.data(), kSyncData);
    put_le32(buffer.data() + 4, static_cast<uint32_t>(n));
    if (transport().writex(handle, buffer.data(), static_cast<int>(n + 8)) != 0) {
      XADB_ERR("adb_writex error\n");
      result = kStreamFailed;
      break;
    }
    stats.bytes += static_cast<long long>(n);
  }
  std::fclose(f);
  return result;
}

// Reads the phone's answer to DONE: 0 for OKAY, -1 for FAIL (text recorded) or anything
// else, kStreamFailed when no answer came (a stream the phone closed is then said).
int read_status(int handle, const std::string& what) {
  uint8_t reply[8];
  if (transport().readx(handle, reply, sizeof reply) != 0) {
    XADB_ERR("adb_readx error\n");
    if (transport().closed_behind(handle)) {
      set_error(ErrorKind::kPhoneFail, what + ": the phone closed the stream");
    }
    return kStreamFailed;
  }
  uint32_t id = get_le32(reply);
  if (id == kSyncOkay) return 0;
  if (id == kSyncFail) {
    read_fail_text(handle, get_le32(reply + 4), what);
  } else {
    set_error(ErrorKind::kOther, what + ": unexpected answer from the phone");
  }
  return -1;
}

int sync_send(int handle, const std::string& local, const std::string& remote, uint32_t mtime,
              uint32_t mode) {
  if (write_request(handle, kSyncSend, remote + "," + std::to_string(mode)) != 0) return -1;
  int data = write_data_file(handle, local);
  if (data != 0) {
    // The phone may have said why it stopped taking data.
    std::string what = "failed to copy '" + local + "' to '" + remote + "'";
    if (data == kStreamFailed) read_status(handle, what);
    return -1;
  }
  std::vector<uint8_t> done;
  put_request(done, kSyncDone, mtime);
  if (transport().writex(handle, done.data(), static_cast<int>(done.size())) != 0) {
    XADB_ERR("adb_writex error\n");
    read_status(handle, "failed to copy '" + local + "' to '" + remote + "'");
    return -1;
  }
  return read_status(handle, "failed to copy '" + local + "' to '" + remote + "'");
}

void sync_quit(int handle) {
  std::vector<uint8_t> quit;
  put_request(quit, kSyncQuit, 0);
  transport().writex(handle, quit.data(), static_cast<int>(quit.size()));
}

int open_sync() {
  if (!check_device()) return ADB_ERROR_OFFLINE;
  int handle = transport().connect("sync:");
  if (handle < 0) XADB_ERR("error: adb_connect ng\n");
  return handle;
}

// Runs one transfer on a sync stream of its own: on success the statistics are logged and
// QUIT sent; the stream is closed either way.
template <typename Body>
int with_sync_stream(const char* what, Body&& body) {
  std::lock_guard lock(sync_mutex);
  int handle = open_sync();
  if (handle < 0) return handle == ADB_ERROR_OFFLINE ? handle : -1;
  int r = body(handle);
  if (r == 0) {
    stats_end();
    sync_quit(handle);
  }
  transport().close(handle);
  if (r != 0 && transport().lost()) {
    // However the failure showed first (a write, a wait, a released stream), a phone
    // that went away is told as that.
    set_error(ErrorKind::kNoDevice, std::string("the phone went offline during the ") + what);
  }
  return r == 0 ? 0 : -1;
}

int push_on(int handle, const std::string& local, std::string remote, uint32_t mode) {
  struct stat st {};
  if (::stat(local.c_str(), &st) != 0) {
    XADB_ERR("cannot stat '%s'\n", local.c_str());
    set_error(ErrorKind::kOther, "cannot stat '" + local + "'");
    return -1;
  }
  if (mode == 0) {
    mode = st.st_mode;
    XADB_DBG("stat: st_mtime:%d, st_mode:%d\n", static_cast<int>(st.st_mtime), mode);
  }
  if ((st.st_mode & kTypeMask) == kTypeDir) {
    XADB_ERR("local object '%s' not a file\n", local.c_str());
    set_error(ErrorKind::kOther, "local object '" + local + "' not a file");
    return -1;
  }
  uint32_t remote_mode = 0;
  if (sync_readmode(handle, remote, &remote_mode) != 0) {
    XADB_ERR("error: sync_readmode ng\n");
    return -1;
  }
  if (remote_mode != 0 && (remote_mode & kTypeMask) == kTypeDir) {
    remote.append("/").append(base_name(local));  // not "/" + ...: g++ 12 -O2 warns wrongly
  }
  if (remote.size() > kPathMax) {
    set_error(ErrorKind::kOther, "remote path too long");
    return -1;
  }
  stats_begin();
  if (sync_send(handle, local, remote, static_cast<uint32_t>(st.st_mtime), mode) != 0) {
    XADB_ERR("error: sync_send ng\n");
    return -1;
  }
  return 0;
}

// The process's file creation mask, read without changing it (umask() would, for every
// thread).
mode_t current_umask() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  unsigned mask = 022;
  if (f != nullptr) {
    char line[256];
    while (std::fgets(line, sizeof line, f) != nullptr) {
      if (std::sscanf(line, "Umask: %o", &mask) == 1) break;
    }
    std::fclose(f);
  }
  return static_cast<mode_t>(mask & 0777);
}

// A new file of a unique name in the folder of `path` (never an existing file or a link
// planted there), with the mode a plain create would give. Its name goes to *temp.
std::FILE* create_beside(const std::string& path, std::string* temp) {
  *temp = path + ".XXXXXX";
  int fd = ::mkstemp(temp->data());
  if (fd < 0) return nullptr;
  ::fchmod(fd, 0666 & ~current_umask());
  std::FILE* f = ::fdopen(fd, "wb");
  if (f == nullptr) {
    ::close(fd);
    ::unlink(temp->c_str());
  }
  return f;
}

// Receives the remote file into `local`, through a temporary file renamed into place on
// success, so a failed pull leaves an existing local file as it was.
int sync_recv(int handle, const std::string& remote, const std::string& local) {
  if (remote.size() > kPathMax) return -1;
  if (write_request(handle, kSyncRecv, remote) != 0) return -1;
  std::string what = "failed to copy '" + remote + "' to '" + local + "'";
  std::string temp;
  std::FILE* f = nullptr;
  auto fail = [&] {
    if (f != nullptr) {
      std::fclose(f);
      ::unlink(temp.c_str());
    }
    return -1;
  };
  buffer.resize(ADB_SYNC_DATA_MAX);
  for (;;) {
    uint8_t header[8];
    if (transport().readx(handle, header, sizeof header) != 0) {
      XADB_ERR("adb_readx error\n");
      return fail();
    }
    uint32_t id = get_le32(header);
    uint32_t count = get_le32(header + 4);
    if (id != kSyncData && id != kSyncDone) {
      if (id == kSyncFail) {
        read_fail_text(handle, count, what);
      } else {
        XADB_ERR("%s: %.4s\n", what.c_str(), reinterpret_cast<const char*>(header));
        set_error(ErrorKind::kOther, what);
      }
      return fail();
    }
    if (f == nullptr) {
      f = create_beside(local, &temp);
      if (f == nullptr) {
        XADB_ERR("cannot create '%s'\n", local.c_str());
        set_error(ErrorKind::kOther, "cannot create '" + local + "'");
        return -1;
      }
    }
    if (id == kSyncDone) break;
    if (count > ADB_SYNC_DATA_MAX) {
      XADB_ERR("data overrun\n");
      set_error(ErrorKind::kOther, "data overrun");
      return fail();
    }
    if (transport().readx(handle, buffer.data(), static_cast<int>(count)) != 0) {
      XADB_ERR("adb_readx error\n");
      return fail();
    }
    if (std::fwrite(buffer.data(), 1, count, f) != count) {
      XADB_ERR("cannot write '%s'\n", local.c_str());
      set_error(ErrorKind::kOther, "cannot write '" + local + "'");
      return fail();
    }
    stats.bytes += count;
  }
  if (std::fclose(f) != 0 || ::rename(temp.c_str(), local.c_str()) != 0) {
    ::unlink(temp.c_str());
    set_error(ErrorKind::kOther, "cannot write '" + local + "'");
    return -1;
  }
  return 0;
}

int pull_on(int handle, const std::string& remote, std::string local) {
  uint32_t mode = 0;
  if (sync_readmode(handle, remote, &mode) != 0) {
    XADB_ERR("error: sync_readmode ng\n");
    return -1;
  }
  if (mode == 0) {
    XADB_ERR("remote object '%s' does not exist\n", remote.c_str());
    set_error(ErrorKind::kPhoneFail, "remote object '" + remote + "' does not exist");
    return -1;
  }
  uint32_t type = mode & kTypeMask;
  if (type != kTypeFile && type != kTypeLink && type != kTypeChar && type != kTypeBlock) {
    XADB_ERR("remote object '%s' not a file\n", remote.c_str());
    set_error(ErrorKind::kPhoneFail, "remote object '" + remote + "' not a file");
    return -1;
  }
  struct stat st {};
  if (::stat(local.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    local.append("/").append(base_name(remote));
  stats_begin();
  return sync_recv(handle, remote, local);
}

}  // namespace

std::string last_stats_line() {
  std::lock_guard lock(sync_mutex);
  return stats.line;
}

}  // namespace adb

extern "C" {

int adb_push(const char* local, const char* remote, int mode) {
  if (local == nullptr || remote == nullptr) return -1;
  return aoa::no_throw(-1, [&] {
    return adb::with_sync_stream(
        "push", [&](int h) { return adb::push_on(h, local, remote, static_cast<uint32_t>(mode)); });
  });
}

int adb_pull(const char* remote, const char* local) {
  if (local == nullptr || remote == nullptr) return -1;
  return aoa::no_throw(-1, [&] {
    return adb::with_sync_stream("pull", [&](int h) { return adb::pull_on(h, remote, local); });
  });
}

int if_aoa_adb_push(const char* local, const char* remote) { return adb_push(local, remote, 0); }
int if_aoa_adb_push2(const char* local, const char* remote, int mode) {
  return adb_push(local, remote, mode);
}

}  // extern "C"
