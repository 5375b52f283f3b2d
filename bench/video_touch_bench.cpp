// Video and touch figures of the link, each against a baseline of the same run:
// - video receive: RGB565 frames of 800 x 480 and 1080 x 1920 through the virtual bus into
//   the frame buffers, MB/s (10^6 bytes) against memcpy of the same bytes;
// - with the USB 2.0 timing model: frames per second against the model's limit
//   (bandwidth / message size);
// - frame ready -> frame callback start, p50 and p99, default presenter and
//   present_on_arrival=1;
// - touch: kl_input_touchevent_press -> contact decoded at the simulated phone, p50 and
//   p99, on the HID path and on the event-message path.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_link.h"
#include "bench/latency_stats.h"
#include "bench/rate_summary.h"
#include "libkslink/ks_link.h"
#include "libkslink/ks_link_event.h"
#include "libkslink/ks_link_session.h"
#include "libkslink_utils/src/kslink_util_log.h"

namespace {

using Clock = std::chrono::steady_clock;

void put_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// A type-1 video message of an RGB565 frame, header block and payload, as the phone sends
// it (the bench speaks the wire format itself).
std::vector<uint8_t> video_message(uint32_t width, uint32_t height) {
  const uint32_t payload = width * height * 2;
  std::vector<uint8_t> m(512 + payload, 0x5A);
  std::fill(m.begin(), m.begin() + 512, 0);
  std::memcpy(m.data(), "!BIN", 4);
  put_be32(&m[4], 1);
  put_be32(&m[8], 512 + payload);
  put_be32(&m[12], 512);
  put_be32(&m[16], 64);
  for (int i = 0; i < 32; ++i) m[32 + i] = static_cast<uint8_t>(32 + i);
  put_be32(&m[100], width);
  put_be32(&m[104], height);
  put_be32(&m[116], width);
  put_be32(&m[120], height);
  put_be32(&m[124], 16);
  return m;
}

std::unique_ptr<bench::LinkedPhone> g_link;
bool g_link_timing = false;

bench::LinkedPhone& linked(bool timing) {
  if (!g_link || g_link_timing != timing) {
    g_link.reset();
    g_link = std::make_unique<bench::LinkedPhone>(timing, phonesim::PhoneConfig{});
    g_link_timing = timing;
  }
  return *g_link;
}

// Sends one video message and waits until its frame is ready in a slot.
void send_frame(bench::LinkedPhone& link, const std::vector<uint8_t>& message) {
  kslink::FrameBuffers& buffers = kslink::session().video.buffers;
  const uint64_t written = buffers.frames_written();
  link.phone->device()->send(phonesim::kAccessoryEndpointIn, message, 10000);
  while (!buffers.wait_written(written + 1, 1000)) {
  }
}

// args: the frame's pixel bytes (which names the memcpy baseline), its width, timing model
// on. The rate counts the pixel bytes; with the timing model "fps" and "limit_fps" compare
// the frame rate with what the bus can carry.
void BM_VideoReceive(benchmark::State& state) {
  const auto width = static_cast<uint32_t>(state.range(1));
  const auto height = static_cast<uint32_t>(state.range(0) / 2 / state.range(1));
  const bool timing = state.range(2) != 0;
  bench::LinkedPhone& link = linked(timing);
  const std::vector<uint8_t> message = video_message(width, height);
  send_frame(link, message);  // the first message allocates the slots
  for (auto _ : state) send_frame(link, message);
  set_bytes_processed(state, message.size() - 512);
  state.counters["fps"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  if (timing) {
    state.counters["limit_fps"] =
        usb::TimingModel{}.bytes_per_second / static_cast<double>(message.size());
  }
}

BENCHMARK(BM_Memcpy)->Arg(800 * 480 * 2)->Arg(1080 * 1920 * 2);
BENCHMARK(BM_VideoReceive)
    ->Args({800 * 480 * 2, 800, 0})
    ->Args({1080 * 1920 * 2, 1080, 0})
    ->Args({800 * 480 * 2, 800, 1})
    ->Args({1080 * 1920 * 2, 1080, 1})
    ->UseRealTime();

void print_latency(const char* what, const std::vector<double>& ms) {
  std::printf("%-48s n=%4zu  p50 %7.3f ms  p99 %7.3f ms\n", what, ms.size(),
              bench::percentile(ms, 0.5), bench::percentile(ms, 0.99));
}

void on_frame(int, int, int, int, int, void*, int) {}

// Frames of 800 x 480 at about 25 per second (below the presenter's 33), so that no frame
// waits behind another; the presenter's delay from each frame's readiness to the start of
// its callback.
std::vector<double> presenter_latency(bool on_arrival) {
  bench::write_bench_config(on_arrival ? "[app_hu]\npresent_on_arrival=1\n" : "");
  g_link.reset();
  bench::LinkedPhone link(false, phonesim::PhoneConfig{});
  kslink::VideoPath& video = kslink::session().video;
  kl_set_frame_callback(on_frame);
  video_thread_start();
  const std::vector<uint8_t> message = video_message(800, 480);
  send_frame(link, message);
  video.record_latencies(true);
  for (int i = 0; i < 150; ++i) {
    send_frame(link, message);
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
  }
  std::vector<double> ms;
  for (int64_t ns : video.take_latencies()) ms.push_back(static_cast<double>(ns) / 1e6);
  video.record_latencies(false);
  kl_set_frame_callback(nullptr);
  return ms;
}

// Press and release of finger 0 at (540, 960); the delay from the press call until the
// phone decoded the contact. Capture mode 2 sends HID reports, 0 event messages.
std::vector<double> touch_latency(uint32_t capture_mode) {
  bench::write_bench_config();
  phonesim::PhoneConfig cfg;
  cfg.capture_mode = capture_mode;
  bench::LinkedPhone link(false, cfg);
  // The first video message describes the phone's screen (and sets up HID in mode 2).
  send_frame(link, video_message(1080, 1920));
  phonesim::Phone& phone = *link.phone;
  if (capture_mode == 2) phone.wait_hid_touches(0, 100);
  std::vector<double> ms;
  size_t seen = phone.touches().size();
  const auto wait_touches = [&phone](size_t count) {
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    while (phone.touches().size() < count) {
      if (Clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  };
  for (int i = 0; i < 200; ++i) {
    const auto t0 = Clock::now();
    if (kl_input_touchevent_press(540, 960, 1, 0) != 0) break;
    if (!wait_touches(seen + 1)) break;
    ms.push_back(std::chrono::duration<double, std::milli>(phone.touches()[seen].at - t0).count());
    kl_input_touchevent_release(540, 960, 1, 0);
    if (!wait_touches(seen + 2)) break;
    seen += 2;
  }
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  bench::write_bench_config();
  LogInitialize();
  run_with_summary(argc, argv, 3, [] { g_link.reset(); });
  std::printf("\nframe ready -> frame callback start (800 x 480, ~25 frames/s)\n");
  print_latency("presenter polling every 30 ms (default)", presenter_latency(false));
  print_latency("present_on_arrival=1", presenter_latency(true));
  std::printf("\nkl_input_touchevent_press -> contact decoded at the phone\n");
  print_latency("HID reports (capture mode 2)", touch_latency(2));
  print_latency("event messages (capture mode 0)", touch_latency(0));
  benchmark::Shutdown();
  return 0;
}
