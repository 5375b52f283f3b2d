// App-data and 512-byte-block throughput through the virtual bus into the receiver's
// buffer, against memcpy of the same bytes in the same run. Every rate is in decimal units
// (MB = 10^6 bytes); the summary gives each benchmark's median over its repetitions, the
// median of memcpy of the same size and their ratio.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/bench_link.h"
#include "bench/rate_summary.h"
#include "libaoa/usb_aoa.h"
#include "libkslink/ks_link.h"
#include "libkslink_utils/src/kslink_util_log.h"
#include "phonesim/phone.h"
#include "usb/virtual_bus.h"

namespace {

// ---- receiver side of the link: one preallocated buffer, a counter of messages ----
std::vector<uint8_t> g_receive_buffer;
std::mutex g_mutex;
std::condition_variable g_received_cv;
uint64_t g_received = 0;  // guarded by g_mutex

void* bench_alloc(int length) {
  if (static_cast<size_t>(length) > g_receive_buffer.size()) return nullptr;
  return g_receive_buffer.data();
}
void bench_recv(void*, int) {
  std::lock_guard<std::mutex> lock(g_mutex);
  ++g_received;
  g_received_cv.notify_all();
}

void wait_received(uint64_t target) {
  std::unique_lock<std::mutex> lock(g_mutex);
  g_received_cv.wait(lock, [&] { return g_received >= target; });
}

// One linked session with the simulated phone, set up once for the whole run; the phone
// does not echo, so the receiver sees only what the bench sends.
struct LinkedPhone : bench::LinkedPhone {
  explicit LinkedPhone(bool timing) : bench::LinkedPhone(timing, config()) {
    g_receive_buffer.assign(1 << 20, 0);
    kl_set_app_msg_cbk(bench_alloc, bench_recv);
  }
  static phonesim::PhoneConfig config() {
    phonesim::PhoneConfig cfg;
    cfg.echo_app_data = false;
    return cfg;
  }
};

std::unique_ptr<LinkedPhone> g_link;
bool g_link_timing = false;

LinkedPhone& linked(bool timing) {
  if (!g_link || g_link_timing != timing) {
    g_link.reset();
    g_link = std::make_unique<LinkedPhone>(timing);
    g_link_timing = timing;
  }
  return *g_link;
}

// Phone app data of the given size, header and padded payload, into the receiver's buffer.
void BM_AppData(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  LinkedPhone& link = linked(state.range(1) != 0);
  std::vector<uint8_t> payload(size, 0x5A);
  uint64_t target;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    target = g_received;
  }
  for (auto _ : state) {
    link.phone->send_app_data(payload);
    wait_received(++target);
  }
  set_bytes_processed(state, size);
}

// 512-byte blocks read one by one from the accessory IN endpoint, as the receive loop
// reads headers. The phone's app is not installed, so the bench feeds the endpoint.
void BM_Blocks(benchmark::State& state) {
  const int blocks_per_batch = 64;
  const bool timing = state.range(0) != 0;
  g_link.reset();
  auto bus = usb::VirtualBus::create();
  usb::TimingModel model;
  model.enabled = timing;
  bus->set_timing(model);
  usb::set_default_context(bus);
  kl_usb_init();
  phonesim::PhoneConfig cfg;
  cfg.app_installed = false;
  phonesim::Phone phone(bus, cfg);
  phone.plug();
  int index = 0;
  kl_accessery_mode_init(&index, cfg.vid, cfg.pid, 0);
  phone.wait_state(phonesim::PhoneState::kAccessory, 5000);
  kl_usb_aoa_init(index);
  auto device = phone.device();

  std::vector<uint8_t> batch(512 * blocks_per_batch, 0x33);
  std::vector<uint8_t> block(512);
  for (auto _ : state) {
    std::thread feeder([&] { device->send(phonesim::kAccessoryEndpointIn, batch, 5000); });
    for (int i = 0; i < blocks_per_batch; ++i) {
      int count = 0;
      if_aoa_accessory_revdata2(block.data(), 512, &count, 1);
    }
    feeder.join();
  }
  set_bytes_processed(state, batch.size());
  if_usb_aoa_exit();
  phone.unplug();
  kl_usb_exit();
  usb::set_default_context(nullptr);
}

BENCHMARK(BM_Memcpy)->Arg(512)->Arg(4096)->Arg(65536)->Arg(1 << 20);
BENCHMARK(BM_AppData)
    ->Args({512, 0})
    ->Args({4096, 0})
    ->Args({65536, 0})
    ->Args({1 << 20, 0})
    ->Args({65536, 1})
    ->Args({1 << 20, 1})
    ->UseRealTime();
BENCHMARK(BM_Blocks)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Quiet: the link logs nothing unless KSLINK_DEBUG asks for it.
  bench::write_bench_config();
  LogInitialize();
  run_with_summary(argc, argv, 5, [] { g_link.reset(); });
  benchmark::Shutdown();
  return 0;
}
