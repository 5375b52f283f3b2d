// Plays the host's two characters of the upgrade channel, the HMI (1) and the head-unit
// part (3), until the real host joins them. With --package the head-unit part asks for an
// upgrade transfer once joined and sends FILE chunk by chunk through the package memory;
// the HMI starts the upgrade program, begins the transfer, asks for the update when the
// transfer succeeded, and leaves when asked to exit. Ends on SIGTERM or SIGINT. An upgrade
// program that already runs in the namespace is not started a second time: the transfer
// begins with that one.
//
//   kslink-upgrade-harness [--package FILE [--pause-after N]]
//   kslink-upgrade-harness --remove-objects
//
// --pause-after N stops the transfer after N chunks until SIGUSR1. --remove-objects
// removes the channel's queues and memory of the namespace and exits.
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/process.h"
#include "tools/standin_support.h"
#include "upgrade/src/kslink_upg.h"
#include "upgrade/src/upg_channel.h"

namespace {

constexpr int kAckPollMs = 100;        // how often a missing answer checks the upgrade program
constexpr int kAckDeadlineMs = 10000;  // a chunk not stored by then ends the transfer

// The head-unit part's sender: one thread that sends the package a chunk at a time and
// waits for each chunk's answer, giving up when the upgrade program is gone.
class PackageSender {
 public:
  PackageSender(std::string path, int pause_after)
      : path_(std::move(path)), pause_after_(pause_after) {}
  ~PackageSender() { stop(); }

  void start() { thread_ = std::thread(&PackageSender::run, this); }
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  void begin() {
    update([&] { begun_ = true; });
  }
  void stored(int length) {
    update([&] { answer_ = length; });
  }
  void resume() {
    update([&] { resumed_ = true; });
  }
  // The upgrade program ended the transfer before it began (it has no package memory).
  void refused(int result) {
    update([&] { refused_ = result; });
  }

 private:
  template <typename F>
  void update(F&& change) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      change();
    }
    changed_.notify_all();
  }

  void run() {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [&] { return begun_ || refused_ || stopping_; });
      if (stopping_) return;
      if (!begun_) {
        standin::say("hu", "transfer refused: result %d", *refused_);
        return;
      }
    }
    long long sent = 0;
    const int result = send_all(&sent);
    if (result == 1) return;  // stopped
    KslinkUpgTransferPkgEnd(UPG_CHARACTER_HU, result);
    standin::say("hu", "transfer ended: result %d after %lld bytes", result, sent);
  }

  // 0 when the whole package was stored, -1 on failure, 1 when stopped.
  int send_all(long long* sent) {
    std::FILE* file = std::fopen(path_.c_str(), "rb");
    if (file == nullptr) {
      standin::say("hu", "cannot read %s", path_.c_str());
      return -1;
    }
    std::vector<unsigned char> chunk(IPC_SHM_MAXSIZE);
    int result = 0;
    for (int chunks = 0; result == 0; ++chunks) {
      const size_t length = std::fread(chunk.data(), 1, chunk.size(), file);
      if (length == 0) break;
      if (chunks == pause_after_ && !wait_resumed()) {
        result = 1;
        break;
      }
      result = send_chunk(chunk.data(), static_cast<int>(length));
      if (result == 0) *sent += static_cast<long long>(length);
    }
    if (result == 0 && std::ferror(file)) result = -1;
    std::fclose(file);
    return result;
  }

  bool wait_resumed() {
    standin::say("hu", "paused after %d chunks", pause_after_);
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return resumed_ || stopping_; });
    return !stopping_;
  }

  int send_chunk(const unsigned char* data, int length) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      answer_.reset();
    }
    if (KslinkUpgPkgDataRecved(UPG_CHARACTER_HU, data, length) != 0) return -1;
    const int64_t deadline = platform::monotonic_ms() + kAckDeadlineMs;
    std::unique_lock<std::mutex> lock(mutex_);
    while (!answer_ && !stopping_) {
      if (changed_.wait_for(lock, std::chrono::milliseconds(kAckPollMs),
                            [&] { return answer_ || stopping_; })) {
        break;
      }
      if (platform::monotonic_ms() >= deadline) {
        standin::say("hu", "chunk not stored in time");
        return -1;
      }
      lock.unlock();
      const bool gone =
          platform::find_processes(upg::process_name(UPG_CHARACTER_UPG), nullptr) == 0;
      lock.lock();
      if (gone && !answer_) {
        standin::say("hu", "the upgrade program is gone");
        return -1;
      }
    }
    if (stopping_) return 1;
    return *answer_ == length ? 0 : -1;
  }

  const std::string path_;
  const int pause_after_;  // -1: no pause
  std::thread thread_;
  std::mutex mutex_;  // guards begun_, refused_, answer_, resumed_, stopping_
  std::condition_variable changed_;
  bool begun_ = false;
  std::optional<int> refused_;  // the result the transfer ended with before it began
  std::optional<int> answer_;   // the upgrade program's answer to the chunk in flight
  bool resumed_ = false;
  bool stopping_ = false;
};

PackageSender* g_sender = nullptr;  // set before joining, cleared after leaving
platform::Event g_exit_requested;

int hmi_event(int event, int param) {
  switch (event) {
    case UPG_EVENT_TYPE_KLUPG_TRAN_REQ:
      standin::say("hmi", "transfer requested");
      // A second upgrade program would share the queues and the package memory with the
      // first: the one that runs (and has announced itself already) takes the transfer.
      if (platform::find_processes(upg::process_name(UPG_CHARACTER_UPG), nullptr) > 0) {
        standin::say("hmi", "upgrade program already running");
        return KslinkUpgTransferPkgBegin(UPG_CHARACTER_HMI);
      }
      if (KslinkUpgStartProcess(UPG_CHARACTER_UPG) != 0) {
        standin::say("hmi", "upgrade program not started");
      }
      break;
    case UPG_EVENT_TYPE_KLUPG_STARTED:
      standin::say("hmi", "upgrade program started");
      return KslinkUpgTransferPkgBegin(UPG_CHARACTER_HMI);
    case UPG_EVENT_TYPE_HMI_EXIT_BEGIN:
      standin::say("hmi", "asked to exit");
      KslinkUpgHmiExitEnd(UPG_CHARACTER_HMI, 0);
      g_exit_requested.set();
      break;
    default:
      standin::say("hmi", "event %d: %d", event, param);
      break;
  }
  return 0;
}

int hmi_transfer_ended(int result) {
  standin::say("hmi", "transfer ended: result %d", result);
  return result == 0 ? KslinkUpgUpdateBegin(UPG_CHARACTER_HMI, 0) : 0;
}

int hmi_update_ended(int result) {
  standin::say("hmi", "update ended: result %d", result);
  return 0;
}

int hu_event(int event, int param) {
  if (event == UPG_EVENT_TYPE_TRANSFER_PACKAGE_BEGIN && g_sender != nullptr) {
    g_sender->begin();
  } else if (event == UPG_EVENT_TYPE_PACKAGE_DATA_STORED && g_sender != nullptr) {
    g_sender->stored(param);
  } else if (event == UPG_EVENT_TYPE_TRANSFER_PACKAGE_END && g_sender != nullptr) {
    g_sender->refused(param);
  } else {
    standin::say("hu", "event %d: %d", event, param);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  standin::Signals signals({SIGTERM, SIGINT, SIGUSR1});
  std::string package;
  int pause_after = -1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--package") == 0 && i + 1 < argc) {
      package = argv[++i];
    } else if (std::strcmp(argv[i], "--pause-after") == 0 && i + 1 < argc) {
      pause_after = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--remove-objects") == 0) {
      upg::remove_channel_objects();
      return 0;
    } else {
      std::fprintf(stderr, "usage: %s [--package FILE [--pause-after N]] | --remove-objects\n",
                   argv[0]);
      return 2;
    }
  }
  standin::init_logging();

  PackageSender sender(package, pause_after);
  g_sender = package.empty() ? nullptr : &sender;
  const KslinkUpgCallbackFuncs hmi = {nullptr, hmi_transfer_ended, hmi_update_ended, hmi_event};
  const KslinkUpgCallbackFuncs hu = {nullptr, nullptr, nullptr, hu_event};
  if (KslinkUpgInitialize(UPG_CHARACTER_HMI, &hmi) != 0 ||
      KslinkUpgInitialize(UPG_CHARACTER_HU, &hu) != 0) {
    standin::say("host", "join failed");
    return 1;
  }
  standin::say("host", "joined");
  if (g_sender != nullptr) {
    sender.start();
    KslinkUpgKLUpgStarted(UPG_CHARACTER_HU, 0);
  }
  while (signals.wait(&g_exit_requested) == SIGUSR1) sender.resume();
  sender.stop();
  KslinkUpgUninitialize(UPG_CHARACTER_HU);
  KslinkUpgUninitialize(UPG_CHARACTER_HMI);
  g_sender = nullptr;
  standin::say("host", "exit");
  return 0;
}
