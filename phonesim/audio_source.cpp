/*
 * Generates the phone's PCM stream packet by packet. The tone functions compute a frame from its
 * position alone, so a listener can work out the same samples; AudioSource keeps the position,
 * cuts the stream into intervals and applies the knobs. Packets and frames are counted apart,
 * because a packet may carry no frames.
 */
#include "phonesim/audio_source.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "usb/usb_host.h"

namespace phonesim {

namespace {
constexpr size_t kMaxMarkers = 4096;
constexpr int kIntervalsPerSecond = 1000;
}  // namespace

namespace tone {

uint64_t marker_period(const AudioConfig& config) {
  // Widened to 64 bits before multiplying; 500 ms gives 22050 frames, and a fraction of a frame is
  // cut off.
  return uint64_t{config.marker_every_ms} * kSampleRate / 1000;
}

int16_t sample(const AudioConfig& config, uint64_t frame) {
  const double amplitude = std::clamp(config.amplitude, 0.0, 0.9) * 32767.0;
  // The phase is reduced to one period of the tone's cycle count per second so that it
  // keeps its precision over hours of stream.
  const double cycles = config.tone_hz * static_cast<double>(frame % kSampleRate) / kSampleRate;
  const double whole = config.tone_hz * static_cast<double>(frame / kSampleRate);
  const double phase = 2.0 * std::numbers::pi * (cycles + (whole - std::floor(whole)));
  return static_cast<int16_t>(std::lround(amplitude * std::sin(phase)));
}

void frame(const AudioConfig& config, uint64_t n, int16_t& left, int16_t& right) {
  const uint64_t period = marker_period(config);
  // Frame 0 carries no marker, and a period of 2 or less has no room for the tone. With a period
  // of 22050, frame 22050 holds the marker pair and frame 22051 the number 1.
  if (period > 2 && n >= period && n % period < 2) {
    if (n % period == 0) {
      left = kMarkerLeft;
      right = kMarkerRight;
    } else {
      left = right = static_cast<int16_t>((n / period) & 0x7FFF);
    }
    return;
  }
  left = right = sample(config, n);
}

}  // namespace tone

AudioSource::AudioSource(const AudioConfig& config)
    : config_(config), period_(tone::marker_period(config)) {}

int AudioSource::next_packet(std::span<uint8_t> out, int& status, bool& unplug) {
  status = usb::kTransferCompleted;
  const uint64_t k = packets_sent++;
  unplug = unplug_at != 0 && packets_sent >= unplug_at;
  // Cleared so that the unplug is reported once.
  if (unplug) unplug_at = 0;
  // An empty packet uses up its interval but leaves frames_sent alone, so the tone resumes where
  // it stopped.
  if (empty_packets > 0) {
    --empty_packets;
    return 0;
  }
  // 44 or 45 frames: the interval's share of 44100 frames per second.
  const uint64_t frames = (k + 1) * tone::kSampleRate / kIntervalsPerSecond -
                          k * tone::kSampleRate / kIntervalsPerSecond;
  // The tenth packet (k = 9) gets 441 - 396 = 45 frames, the nine before it 44 each. Frames that
  // do not fit in out are left for later packets.
  const size_t count = std::min<size_t>(frames, out.size() / tone::kBytesPerFrame);
  for (size_t i = 0; i < count; ++i) {
    const uint64_t n = frames_sent + i;
    int16_t left = 0, right = 0;
    if (!silent) tone::frame(config_, n, left, right);
    if (!silent && period_ > 2 && n >= period_ && n % period_ == 0) {
      if (markers.size() >= kMaxMarkers) markers.pop_front();
      markers.push_back({static_cast<uint32_t>(n / period_), std::chrono::steady_clock::now()});
    }
    uint8_t* p = out.data() + i * tone::kBytesPerFrame;
    p[0] = static_cast<uint8_t>(left & 0xFF);
    p[1] = static_cast<uint8_t>((left >> 8) & 0xFF);
    p[2] = static_cast<uint8_t>(right & 0xFF);
    p[3] = static_cast<uint8_t>((right >> 8) & 0xFF);
  }
  frames_sent += count;
  // A packet with an error status is still filled, and the stream moves on past its frames.
  if (error_packets > 0) {
    --error_packets;
    status = usb::kTransferError;
  }
  return static_cast<int>(count * tone::kBytesPerFrame);
}

}  // namespace phonesim
