// Glass to glass in the simulator: the simulated phone stamps its send time into each
// frame of its test picture; the head unit draws it in the mirror window, and the
// frame-drawn hook (on the presenter thread, right after the swap) reads the drawn
// picture back and decodes the stamp. Prints p50, p95 and p99 of (drawn - sent) for the
// virtual bus without and with the USB 2.0 timing model, each with the default presenter
// and with present_on_arrival=1. The baseline of the same run is the same figure taken at
// the frame callback's entry, before the draw, so that the draw's share shows.
//
// Each of the four runs is a child process of its own (the head unit's renderer lives as
// long as its process). Headless by default; --x11 draws into an X11 window on DISPLAY.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "bench/bench_link.h"
#include "bench/latency_stats.h"
#include "frontend/hu/hu_state.h"
#include "libkslink/ks_link.h"
#include "libkslink_utils/src/kslink_util_log.h"
#include "platform/process.h"
#include "tests/e2e/drawn_picture.h"
#include "tests/e2e/hu_with_phone.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kFrames = 200;  // distinct frames measured per run
constexpr int kRunTimeoutMs = 60000;

double ms_since_sent(const phonesim::FrameStamp& stamp, Clock::time_point at) {
  const auto at_us =
      std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
  return static_cast<double>(at_us - static_cast<int64_t>(stamp.send_time_us)) / 1000.0;
}

// Latencies of one run: frames seen first at the callback's entry and after the draw.
// Guarded by mu (the presenter writes, the run's thread reads).
struct Samples {
  std::mutex mu;
  uint32_t last_entry = UINT32_MAX, last_drawn = UINT32_MAX;
  std::vector<double> entry_ms, drawn_ms;
  int unreadable = 0;  // drawn pictures whose stamp did not decode
};
Samples g_samples;

// Stands in front of the head unit's frame callback: notes when the frame reached it.
void frame_entry(int x, int y, int width, int height, int format, void* data, int length) {
  const auto now = Clock::now();
  if (data != nullptr && length >= width * height * 2) {
    const auto stamp = phonesim::decode_frame_stamp(
        {static_cast<const uint8_t*>(data), static_cast<size_t>(length)},
        static_cast<uint32_t>(width), static_cast<uint32_t>(height));
    std::lock_guard<std::mutex> lock(g_samples.mu);
    if (stamp && stamp->frame_number != g_samples.last_entry) {
      g_samples.last_entry = stamp->frame_number;
      g_samples.entry_ms.push_back(ms_since_sent(*stamp, now));
    }
  }
  hu::frame_data_cbk(x, y, width, height, format, data, length);
}

void frame_drawn(AmaVideoRender* render, int window_width, int window_height, void*) {
  const auto now = Clock::now();
  const auto rect = e2e::read_back(render, e2e::picture_viewport(window_width, window_height));
  const auto stamp = rect ? e2e::decode_drawn_stamp(*rect) : std::nullopt;
  std::lock_guard<std::mutex> lock(g_samples.mu);
  if (!stamp) {
    ++g_samples.unreadable;
  } else if (stamp->frame_number != g_samples.last_drawn) {
    g_samples.last_drawn = stamp->frame_number;
    g_samples.drawn_ms.push_back(ms_since_sent(*stamp, now));
  }
}

// The generated bitmaps beside the build's programs (<build>/root), so that the bar's
// handle is drawn as in the product.
void point_root_at_bitmaps() {
  if (std::getenv("KSLINK_ROOT") != nullptr) return;
  std::error_code ec;
  const auto root =
      std::filesystem::canonical("/proc/self/exe", ec).parent_path().parent_path() / "root";
  if (!ec) setenv("KSLINK_ROOT", root.c_str(), 1);
}

int run_one(bool timing, bool on_arrival) {
  bench::write_bench_config(on_arrival ? "[app_hu]\npresent_on_arrival=1\n" : "");
  LogInitialize();
  point_root_at_bitmaps();
  e2e::HeadUnitWithPhone::Options options;
  options.usb2_timing = timing;
  options.phone.request_mirroring = true;
  options.on_drawn = frame_drawn;
  e2e::HeadUnitWithPhone hu(options);
  if (!hu.start(kRunTimeoutMs)) {
    std::printf("  the head unit did not draw a frame\n");
    return 1;
  }
  // The head unit registered its frame callback when it started; this one measures in
  // front of it and then hands the frame on.
  kl_set_frame_callback(frame_entry);
  const bool done = kslink::test::eventually(
      [] {
        std::lock_guard<std::mutex> lock(g_samples.mu);
        return g_samples.drawn_ms.size() >= kFrames + 1 && g_samples.entry_ms.size() >= kFrames + 1;
      },
      kRunTimeoutMs);
  kl_set_frame_callback(hu::frame_data_cbk);
  const uint64_t drawn = hu.frames_drawn();
  hu.stop();
  std::lock_guard<std::mutex> lock(g_samples.mu);
  // The first frame of each series waited for the set-up; it is left out.
  const std::vector<double> entry(g_samples.entry_ms.begin() + 1, g_samples.entry_ms.end());
  const std::vector<double> after(g_samples.drawn_ms.begin() + 1, g_samples.drawn_ms.end());
  std::printf("%s, %s:\n", timing ? "USB 2.0 timing model" : "virtual bus",
              on_arrival ? "present_on_arrival=1" : "default presenter (30 ms)");
  bench::print_latency_row("sent -> frame callback entry (baseline)", entry, true);
  bench::print_latency_row("sent -> drawn and swapped", after, true);
  std::printf("  draw share at p50: %.2f ms; %llu draws (with redraws), %d unreadable\n",
              bench::percentile(after, 0.5) - bench::percentile(entry, 0.5),
              static_cast<unsigned long long>(drawn), g_samples.unreadable);
  return done ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  bool x11 = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--run") == 0 && i + 2 < argc) {
      return run_one(std::atoi(argv[i + 1]) != 0, std::atoi(argv[i + 2]) != 0);
    }
    if (std::strcmp(argv[i], "--x11") == 0) {
      x11 = true;
    } else {
      std::fprintf(stderr, "usage: glass_to_glass_bench [--x11]\n");
      return 2;
    }
  }
  if (!x11) {
    setenv("KSLINK_WINDOW", "headless", 1);
  } else if (std::getenv("DISPLAY") == nullptr) {
    std::fprintf(stderr, "glass_to_glass_bench: --x11 needs DISPLAY\n");
    return 2;
  }
  const phonesim::VideoConfig video;
  std::printf(
      "Glass to glass: phone send time -> picture drawn in the mirror window (%s);\n"
      "the phone's test picture in %u x %u RGB565 frames of a %u x %u screen at %u\n"
      "frames/s, %d frames per run\n\n",
      x11 ? "X11" : "headless", video.frame_width, video.frame_height, video.screen_width,
      video.screen_height, video.fps, kFrames);
  std::fflush(stdout);
  int failed = 0;
  for (const bool timing : {false, true}) {
    for (const bool on_arrival : {false, true}) {
      const int pid = platform::start_process(
          "/proc/self/exe", {"--run", timing ? "1" : "0", on_arrival ? "1" : "0"});
      int status = 0;
      if (pid < 0 || !platform::wait_process(pid, -1, &status) || status != 0) ++failed;
    }
  }
  return failed == 0 ? 0 : 1;
}
