// The phone's sound on its audio streaming interface: 16-bit stereo PCM at 44100 Hz, one
// packet per 1 ms service interval. A sine of the configured frequency, with a marker
// (two frames no sine sample can take) every marker_every_ms so that a listener can find
// when a given moment of the stream left the phone. Knobs for silence, packets with errors,
// zero-length packets and unplugging mid-stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <span>

namespace phonesim {

struct AudioConfig {
  double tone_hz = 1000.0;
  double amplitude = 0.5;          // of full scale; at most 0.9, so the sine never meets a marker
  unsigned marker_every_ms = 500;  // 0: no markers
};

namespace tone {
constexpr int kSampleRate = 44100;
constexpr int kBytesPerFrame = 4;  // two 16-bit channels
constexpr int16_t kMarkerLeft = 32767;
constexpr int16_t kMarkerRight = -32768;
// Frames between two markers (0: none).
uint64_t marker_period(const AudioConfig& config);
// The sine's sample (both channels) at frame n of the stream.
int16_t sample(const AudioConfig& config, uint64_t frame);
// The frame of the stream at n: both channels. Marker k (k >= 1) is frames k * period
// (kMarkerLeft, kMarkerRight) and k * period + 1 (k & 0x7FFF on both channels).
void frame(const AudioConfig& config, uint64_t n, int16_t& left, int16_t& right);
}  // namespace tone

struct AudioMarker {
  uint32_t seq = 0;
  std::chrono::steady_clock::time_point sent;  // the packet carrying it left the phone
};

class AudioSource {
 public:
  explicit AudioSource(const AudioConfig& config);

  // One interval's packet (out is sized to the endpoint's max packet): the byte count, 0
  // for a zero-length packet; status is set for a packet with an error. Returns true in
  // unplug when the phone should leave the bus now.
  int next_packet(std::span<uint8_t> out, int& status, bool& unplug);

  // Knobs.
  bool silent = false;         // zeros instead of the tone (markers too)
  unsigned error_packets = 0;  // the next packets are sent with an error status
  unsigned empty_packets = 0;  // the next packets are zero-length
  uint64_t unplug_at = 0;      // packets_sent at which the phone leaves the bus; 0: never

  // Records.
  uint64_t packets_sent = 0;        // every interval's packet, also empty and erroneous ones
  uint64_t frames_sent = 0;         // the stream's position
  std::deque<AudioMarker> markers;  // newest kept

 private:
  const AudioConfig config_;
  uint64_t period_ = 0;
};

}  // namespace phonesim
