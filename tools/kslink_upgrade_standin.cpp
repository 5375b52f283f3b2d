// Stand-in for the upgrade program (character 2): joins the upgrade channel, announces
// itself to the HMI, receives the package chunk by chunk into a file, then, when the HMI
// asks for the update, stops the other characters, starts the monitor and the host again
// and reports the update's end. Ends on SIGTERM or SIGINT, without starting anything more.
// It prints the lines "joined" once joined and "package stored: N bytes" when a transfer
// ends well, which it decides itself: the head-unit part's result counts only when every
// chunk was stored. Its other lines begin with "upgrade: ". The package file is 0600.
//
//   kslink-upgrade-standin [--out FILE]
//
// FILE defaults to <KSLINK_ROOT>/Temp/upgrade_package.bin, since the HMI starts the
// program without arguments.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>

#include "platform/platform.h"
#include "tools/standin_support.h"
#include "upgrade/src/kslink_upg.h"

namespace {

constexpr const char* kTag = "upgrade";
constexpr const char* kDefaultOut = "\\Temp\\upgrade_package.bin";

std::string g_out_path;
std::mutex g_mutex;  // guards g_file and g_stored: the handlers of one transfer in turn
std::FILE* g_file = nullptr;
long long g_stored = 0;
bool g_chunk_lost = false;  // in this transfer
// Set before the program leaves the channel: an update in progress starts nothing more.
std::atomic<bool> g_leaving{false};

// The package file, created (or emptied) for the owner only.
std::FILE* open_package_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  struct stat st {};
  // An existing file keeps its mode through open: narrowed here (not a device given as
  // --out, whose mode is not the package's).
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) ::fchmod(fd, 0600);
  std::FILE* file = ::fdopen(fd, "wb");
  if (file == nullptr) ::close(fd);
  return file;
}

void begin_transfer() {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_file != nullptr) std::fclose(g_file);
    g_file = open_package_file(g_out_path);
    g_stored = 0;
    g_chunk_lost = false;
    if (g_file == nullptr) {
      standin::say(kTag, "cannot write %s: %s", g_out_path.c_str(), std::strerror(errno));
    }
  }
  KslinkUpgTransferPkgBegin(UPG_CHARACTER_UPG);
}

// One chunk: its length is what the head-unit part wrote; -1 goes back when it is lost.
void store_chunk(int length) {
  int answer = -1;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    unsigned char* data = nullptr;
    if (g_file != nullptr && length >= 0 && length <= IPC_SHM_MAXSIZE &&
        KslinkUpgPkgDataGet(UPG_CHARACTER_UPG, &data) == 0 &&
        std::fwrite(data, 1, static_cast<size_t>(length), g_file) == static_cast<size_t>(length)) {
      g_stored += length;
      answer = length;
    } else {
      g_chunk_lost = true;
    }
  }
  if (answer < 0) standin::say(kTag, "chunk of %d bytes lost", length);
  KslinkUpgPkgDataStored(UPG_CHARACTER_UPG, answer);
}

void end_transfer(int result) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    const bool began = g_file != nullptr;
    if (began && std::fclose(g_file) != 0 && result == 0) result = -1;
    g_file = nullptr;
    if (result == 0 && (!began || g_chunk_lost)) {
      standin::say(kTag, "the head-unit part reported success, but %s",
                   began ? "a chunk was not stored" : "no package file was written");
      result = -1;
    }
    if (result == 0) {
      standin::print("package stored: %lld bytes", g_stored);
    } else {
      standin::say(kTag, "package failed: result %d after %lld bytes", result, g_stored);
    }
  }
  KslinkUpgTransferPkgEnd(UPG_CHARACTER_UPG, result);
}

// The update: the others leave, then the monitor and the host (which holds the head-unit
// part) are started again and the new host hears that the update ended.
void run_update() {
  standin::say(kTag, "stopping the others");
  KslinkUpgHmiExitBegin(UPG_CHARACTER_UPG);
  KslinkUpgMonitorExitBegin(UPG_CHARACTER_UPG);
  KslinkUpgHUExitBegin(UPG_CHARACTER_UPG);
  if (g_leaving) {
    standin::say(kTag, "update abandoned: leaving");
    return;
  }
  standin::say(kTag, "others stopped");
  const bool started = KslinkUpgStartProcess(UPG_CHARACTER_MONITOR) == 0 &&
                       KslinkUpgStartProcess(UPG_CHARACTER_HMI) == 0;
  const int result = started ? 0 : -1;
  KslinkUpgUpdateEnd(UPG_CHARACTER_UPG, result);
  standin::say(kTag, "update ended: result %d", result);
}

int on_event(int event, int param) {
  switch (event) {
    case UPG_EVENT_TYPE_TRANSFER_PACKAGE_BEGIN:
      begin_transfer();
      break;
    case UPG_EVENT_TYPE_PACKAGE_DATA_RECVED:
      store_chunk(param);
      break;
    case UPG_EVENT_TYPE_TRANSFER_PACKAGE_END:
      end_transfer(param);
      break;
    case UPG_EVENT_TYPE_UPDATE_BEGIN:
      run_update();
      break;
    case UPG_EVENT_TYPE_HU_EXIT_END:
    case UPG_EVENT_TYPE_MONITOR_EXIT_END:
    case UPG_EVENT_TYPE_HMI_EXIT_END:
      standin::say(kTag, "exit end %d: result %d", event, param);
      break;
    default:
      standin::say(kTag, "event %d: %d", event, param);
      break;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  standin::Signals signals({SIGTERM, SIGINT});
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--out") == 0 && i + 1 < argc) {
      g_out_path = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--out FILE]\n", argv[0]);
      return 2;
    }
  }
  if (g_out_path.empty()) g_out_path = platform::fixed_path(kDefaultOut);
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(g_out_path).parent_path(), ec);
  standin::init_logging();

  const KslinkUpgCallbackFuncs funcs = {nullptr, nullptr, nullptr, on_event};
  if (KslinkUpgInitialize(UPG_CHARACTER_UPG, &funcs) != 0) {
    standin::say(kTag, "join failed");
    return 1;
  }
  standin::print("joined");
  KslinkUpgKLUpgStarted(UPG_CHARACTER_UPG, 0);
  signals.wait();
  g_leaving = true;
  // Also wakes a stop that the update waits for, so that leaving is prompt.
  KslinkUpgUninitialize(UPG_CHARACTER_UPG);
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_file != nullptr) std::fclose(g_file);
    g_file = nullptr;
  }
  standin::say(kTag, "exit");
  return 0;
}
