// The shell service: one command line per stream, its output captured and cut to the
// caller's buffer with the full count kept; package removal and install through it.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "libaoa/usb_aoa_adb.h"
#include "libaoa/usb_aoa_adb_log.h"
#include "libaoa/usb_aoa_adb_transport.h"
#include "libaoa/usb_aoa_state.h"

namespace adb {
namespace {

constexpr size_t kRequestMax = 4096;  // "shell:" + command + terminator

// Reads the stream to its end. Text goes into output (size bytes, zero-terminated; a zero
// byte ends a piece's contribution), every piece to on_piece when given. Returns the count
// of every byte printed, or -1 when the output ended without the phone closing the stream.
long long read_and_dump(int handle, char* output, int size, const PieceFn* on_piece) {
  if (output != nullptr && size > 0) std::memset(output, 0, static_cast<size_t>(size));
  size_t room = (output != nullptr && size > 0) ? static_cast<size_t>(size) - 1 : 0;
  size_t used = 0;
  long long total = 0;
  uint8_t piece[ADB_PAYLOAD_MAX];
  for (;;) {
    // No time limit: a command may stay silent as long as it likes; a stop or a vanished
    // phone still ends the wait.
    bool chunk_done = false;
    int n = transport().read(handle, piece, sizeof piece, &chunk_done, true);
    if (n < 0) {
      if (transport().closed_behind(handle)) break;
      XADB_ERR("read_and_dump: the output ended before the command did\n");
      return -1;
    }
    if (n == 0 && !chunk_done) {
      XADB_DBG("read_and_dump: len:%d\n", n);
      continue;
    }
    // An empty chunk is acknowledged like any other: the phone waits for its OKAY.
    total += n;
    if (n > 0 && on_piece != nullptr && *on_piece) {
      (*on_piece)(std::string_view(reinterpret_cast<const char*>(piece), static_cast<size_t>(n)));
    }
    size_t text = strnlen(reinterpret_cast<const char*>(piece), static_cast<size_t>(n));
    size_t take = std::min(room, text);
    if (take > 0) std::memcpy(output + used, piece, take);
    used += take;
    room -= take;
    // The phone's close may already be queued behind this piece: then no OKAY is due.
    if (transport().closed_behind(handle)) {
      XADB_DBG("read_and_dump: remote close\n");
      break;
    }
    // A phone gone meanwhile cannot be answered; what it sent before is still read.
    if (transport().send_okay(handle, false) != 0 && !transport().lost()) break;
  }
  return total;
}

int send_shellcommand(const std::string& command, char* output, int size, int* total,
                      const PieceFn* on_piece = nullptr) {
  if (!check_device()) return ADB_ERROR_OFFLINE;
  std::string request = "shell:" + command;
  if (request.size() + 1 > kRequestMax) {
    XADB_ERR("shell command too long (%zu bytes)\n", command.size());
    set_error(ErrorKind::kOther, "shell command too long");
    return -1;
  }
  XADB_INFO("shellcommand: %s\n", request.c_str());
  int handle = transport().connect(request.c_str());
  if (handle < 0) {
    XADB_ERR("error: adb_connect ng\n");
    return -1;
  }
  long long count = read_and_dump(handle, output, size, on_piece);
  if (total != nullptr) *total = static_cast<int>(std::clamp<long long>(count, 0, INT32_MAX));
  transport().close(handle);
  if (!transport().online()) {
    // The output ended because the connection did, not because the command did.
    XADB_ERR("shellcommand: the phone went offline\n");
    set_error(ErrorKind::kNoDevice, "the phone went offline during the command");
    return -1;
  }
  return count < 0 ? -1 : 0;
}

}  // namespace

int shell(const std::string& command, std::string& output) {
  output.clear();
  PieceFn append = [&](std::string_view piece) { output.append(piece); };
  return send_shellcommand(command, nullptr, 0, nullptr, &append);
}

int shell(const std::string& command, const PieceFn& on_piece) {
  return send_shellcommand(command, nullptr, 0, nullptr, &on_piece);
}

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

}  // namespace adb

using adb::shell_quote;

extern "C" {

int adb_shell1(const char* command, char* output, int size) {
  if (command == nullptr) return -1;
  return aoa::no_throw(-1, [&] { return adb::send_shellcommand(command, output, size, nullptr); });
}

int adb_shell3(const char* command, char* output, int size, int* total) {
  if (command == nullptr) return -1;
  return aoa::no_throw(-1, [&] { return adb::send_shellcommand(command, output, size, total); });
}

int adb_uninstall(const char* package) {
  if (package == nullptr) return -1;
  return aoa::no_throw(-1, [&] {
    return adb::send_shellcommand("pm uninstall " + shell_quote(package), nullptr, 0, nullptr);
  });
}

int adb_pm_install(const char* path, char* output, int size, int* total) {
  if (path == nullptr) return -1;
  return aoa::no_throw(-1, [&] {
    return adb::send_shellcommand("pm install " + shell_quote(path), output, size, total);
  });
}

int adb_rm(const char* path) {
  if (path == nullptr) return -1;
  return aoa::no_throw(
      -1, [&] { return adb::send_shellcommand("rm " + shell_quote(path), nullptr, 0, nullptr); });
}

int aoa_adb_shell_start_ooomserver(const char* path) {
  if (path == nullptr) {
    XADB_ERR("ooomserver path is NULL\n");
    return -1;
  }
  return aoa::no_throw(-1, [&] {
    const std::string command = shell_quote(path) + "&";
    char output[256];
    XADB_DBG("---------------> cmd : %s\n", command.c_str());
    adb::send_shellcommand(command, output, sizeof output, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return 0;
  });
}

int aoa_adb_ooomserver_pids(int** pids) {
  static int slot[1];  // process-wide, as callers expect
  return aoa::no_throw(0, [&] {
    std::vector<char> output(4096);
    if (adb::send_shellcommand("ps | grep ooomserver", output.data(),
                               static_cast<int>(output.size()), nullptr) != 0) {
      return 0;
    }
    // Fields are separated by blanks and line feeds; the id is the second one.
    std::istringstream fields(output.data());
    std::string user, pid;
    if (!(fields >> user >> pid)) return 0;
    char* end = nullptr;
    long id = std::strtol(pid.c_str(), &end, 10);
    if (end == pid.c_str() || *end != '\0' || id <= 0 || id > INT32_MAX) return 0;
    slot[0] = static_cast<int>(id);
    if (pids != nullptr) *pids = slot;
    return 1;
  });
}

int if_aoa_adb_shell(const char* command, char* output, int size) {
  return adb_shell1(command, output, size);
}
int if_aoa_adb_shell3(const char* command, char* output, int size, int* total) {
  return adb_shell3(command, output, size, total);
}
int if_aoa_adb_uninstall(const char* package) { return adb_uninstall(package); }
int if_aoa_adb_install(const char* path, char* output, int size, int* total) {
  return adb_pm_install(path, output, size, total);
}
int if_aoa_adb_rm(const char* path) { return adb_rm(path); }

}  // extern "C"
