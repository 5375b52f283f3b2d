// The audio path's figures, printed and not run by ctest: a simulated phone with
// accessory audio on the virtual bus with the timing model, linked; the head unit plays
// its tone into a WAV file.
//   - delay from the phone's marker leaving the phone to the same marker written by the
//     WAV sink, p50 and p99;
//   - CPU time of the head unit's audio path (the audio thread and the sink's writer) per
//     second of audio, beside a memcpy of the same bytes as the baseline;
//   - packets lost over the run (default 60 s), from gaps between markers in what the sink
//     wrote, and the sound the bounded queue dropped.
// Usage: audio_path_bench [SECONDS]
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/bench_link.h"
#include "bench/latency_stats.h"
#include "frontend/audio/audio_output.h"
#include "libaoa/usb_aoa_audio.h"
#include "libkslink/ks_link.h"
#include "libkslink/ks_link_audio.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kBytesPerSecond = 44100 * 4;

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Finds the phone's markers in what the sink wrote: a frame (32767, -32768), then a frame
// carrying the marker's number.
class MarkerScan {
 public:
  void feed(std::span<const uint8_t> bytes) {
    const auto now = Clock::now();
    for (size_t i = 0; i + 3 < bytes.size(); i += 4) {
      const auto left = static_cast<int16_t>(bytes[i] | (bytes[i + 1] << 8));
      const auto right = static_cast<int16_t>(bytes[i + 2] | (bytes[i + 3] << 8));
      if (after_marker_) {
        std::lock_guard lock(mu_);
        seen_[static_cast<uint32_t>(static_cast<uint16_t>(left))] = {now, frames_ - 1};
      }
      after_marker_ = left == 32767 && right == -32768;
      ++frames_;
    }
  }
  struct Seen {
    Clock::time_point at;
    uint64_t frame;  // position in what the sink wrote
  };
  std::map<uint32_t, Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  bool after_marker_ = false;  // writer thread only
  uint64_t frames_ = 0;        // writer thread only
  std::mutex mu_;              // guards seen_
  std::map<uint32_t, Seen> seen_;
};

MarkerScan g_scan;
std::atomic<double> g_audio_thread_cpu{0};
std::atomic<double> g_writer_cpu{0};
std::atomic<double> g_writer_cpu_start{-1};

void on_samples(const uint8_t* data, int length, int rate, int bits) {
  kslink_audio::on_samples(data, length, rate, bits);
  g_audio_thread_cpu = thread_cpu_seconds();
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 60;
  bench::write_bench_config();
  const auto dir = std::filesystem::temp_directory_path() / "kslink_audio_bench";
  std::filesystem::create_directories(dir);
  const auto wav = dir / "bench.wav";

  phonesim::PhoneConfig config;
  config.audio.marker_every_ms = 100;
  kslink_audio::output().set_observer([](std::span<const uint8_t> bytes) {
    g_scan.feed(bytes);
    const double cpu = thread_cpu_seconds();
    if (g_writer_cpu_start.load() < 0) g_writer_cpu_start = cpu;
    g_writer_cpu = cpu;
  });
  if (kslink_audio::output().start(kslink_audio::make_wav_sink(wav.string())) != 0) return 1;
  kl_set_audio_callback(on_samples);
  std::printf("audio path: %d s of the phone's tone, virtual bus with the timing model\n", seconds);
  std::fflush(stdout);
  double cpu_per_second = 0;
  uint64_t written = 0, dropped = 0;
  std::vector<double> delays;
  uint64_t lost_frames = 0;
  size_t markers_seen = 0, markers_sent = 0;
  {
    bench::LinkedPhone linked(true, config, 1);
    if (kl_get_aoa_function() != 2 || audio_thread_start() != 0) {
      std::fprintf(stderr, "audio_path_bench: no accessory audio\n");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));  // the measured stretch
    const double audio_cpu = g_audio_thread_cpu.load();
    const double writer_cpu = g_writer_cpu.load() - std::max(0.0, g_writer_cpu_start.load());
    written = kslink_audio::output().written_bytes();
    dropped = kslink_audio::output().dropped_bytes();
    cpu_per_second = (audio_cpu + writer_cpu) / (static_cast<double>(written) / kBytesPerSecond);
    const auto sent = linked.phone->audio_markers();
    markers_sent = sent.size();
    const auto seen = g_scan.seen();
    markers_seen = seen.size();
    const uint64_t period = phonesim::tone::marker_period(config.audio);
    const std::pair<const uint32_t, MarkerScan::Seen>* previous = nullptr;
    for (const auto& entry : seen) {
      if (previous != nullptr) {
        const uint64_t expected = period * (entry.first - previous->first);
        const uint64_t got = entry.second.frame - previous->second.frame;
        if (got < expected) lost_frames += expected - got;
      }
      previous = &entry;
    }
    for (const phonesim::AudioMarker& m : sent) {
      auto it = seen.find(m.seq);
      if (it == seen.end()) continue;
      delays.push_back(std::chrono::duration<double, std::milli>(it->second.at - m.sent).count());
    }
    audio_thread_exit();
  }
  kslink_audio::output().stop();

  // Baseline: memcpy of one second of audio, in 176-byte packets as the phone sends them.
  std::vector<uint8_t> from(static_cast<size_t>(kBytesPerSecond)), to(from.size());
  const auto t0 = Clock::now();
  constexpr int kRounds = 200;
  for (int r = 0; r < kRounds; ++r) {
    for (size_t off = 0; off + 176 <= from.size(); off += 176) {
      std::memcpy(to.data() + off, from.data() + off, 176);
    }
    from[static_cast<size_t>(r)] = to[static_cast<size_t>(r) + 1];
  }
  const double memcpy_s = std::chrono::duration<double>(Clock::now() - t0).count() / kRounds;

  bench::print_latency_row("marker delay, phone -> WAV sink", delays, false);
  std::printf("  CPU of the audio path per second of audio   %8.3f ms  (memcpy baseline %.3f ms)\n",
              cpu_per_second * 1e3, memcpy_s * 1e3);
  std::printf("  audio written %.1f s; markers sent %zu, found %zu\n",
              static_cast<double>(written) / kBytesPerSecond, markers_sent, markers_seen);
  std::printf("  lost over the run: %llu frames (%.1f packets of 1 ms); queue dropped %llu bytes\n",
              static_cast<unsigned long long>(lost_frames), static_cast<double>(lost_frames) / 44.1,
              static_cast<unsigned long long>(dropped));
  std::filesystem::remove_all(dir);
  return 0;
}
