// The upgrade channel's messages from other programs: every character joined (in a
// namespace of this process's own), then each record of the input (queue byte, length
// byte, bytes) sent raw on that queue as another program could, and the channel left to
// check and handle what it reads. Waits until every queue has been read.
#include <fcntl.h>
#include <mqueue.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "fuzz/fuzz_env.h"
#include "fuzz/fuzz_usb.h"
#include "platform/shared_name.h"
#include "upgrade/src/kslink_upg.h"
#include "upgrade/src/upg_channel.h"
#include "upgrade/src/upg_tables.h"

namespace {

int on_param(int) { return 0; }
int on_event(int, int) { return 0; }

struct Queues {
  mqd_t fds[upg::kQueueCount];
  Queues() {
    fuzzenv::init();
    const KslinkUpgCallbackFuncs funcs{nullptr, on_param, on_param, on_event};
    for (int c = UPG_CHARACTER_HMI; c <= UPG_CHARACTER_MONITOR; ++c) KslinkUpgInitialize(c, &funcs);
    for (int i = 0; i < upg::kQueueCount; ++i) {
      fds[i] = ::mq_open(platform::shared_object_name(upg::queue_info(i).name).c_str(),
                         O_WRONLY | O_NONBLOCK);
    }
    std::atexit([] {
      for (int c = UPG_CHARACTER_HMI; c <= UPG_CHARACTER_MONITOR; ++c) KslinkUpgUninitialize(c);
      upg::remove_channel_objects();
    });
  }
  bool drained() {
    for (mqd_t fd : fds) {
      mq_attr attr{};
      if (fd >= 0 && ::mq_getattr(fd, &attr) == 0 && attr.mq_curmsgs > 0) return false;
    }
    return true;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Queues queues;
  fuzzusb::Input in(data, size);
  while (!in.empty()) {
    const mqd_t fd = queues.fds[in.byte() % upg::kQueueCount];
    const auto bytes = in.take(in.byte() % (UPG_MSG_SIZE + 1));
    if (fd >= 0) ::mq_send(fd, reinterpret_cast<const char*>(bytes.data()), bytes.size(), 0);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!queues.drained() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  return 0;
}
