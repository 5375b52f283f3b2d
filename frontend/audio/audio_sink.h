// Where the head unit plays the phone's sound: nothing, an ALSA device, or a WAV file.
// Configured as [audio] sink = none | alsa[:DEVICE] | wav:PATH.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace kslink_audio {

struct Format {
  int sample_rate = 44100;
  int channels = 2;
  int bits = 16;
  int frame_bytes() const { return channels * bits / 8; }
};

struct SinkSpec {
  enum class Kind { kNone, kAlsa, kWav } kind = Kind::kNone;
  std::string target;  // ALSA device ("default" when not given) or WAV path
};
// nullopt for text that names no sink (the caller logs it and plays nothing).
std::optional<SinkSpec> parse_sink_spec(const std::string& text);

class AudioSink {
 public:
  virtual ~AudioSink() = default;
  // 0, or -1 after logging why.
  virtual int open(const Format& format) = 0;
  // Plays (or stores) whole frames; 0, or -1 after logging why.
  virtual int write(std::span<const uint8_t> frames) = 0;
  virtual void close() = 0;
  // How much the writer gathers before it (re)starts playing: the jitter buffer.
  virtual size_t prefill_bytes(const Format& /*format*/) const { return 0; }
  // True once after the device ran dry: the writer gathers the jitter buffer again.
  virtual bool take_underrun() { return false; }
};

std::unique_ptr<AudioSink> make_wav_sink(const std::string& path);
std::unique_ptr<AudioSink> make_alsa_sink(const std::string& device);
// The sink a spec names; nullptr for kNone.
std::unique_ptr<AudioSink> make_sink(const SinkSpec& spec);

// A log line at most once per period while something keeps happening.
class RateLimit {
 public:
  explicit RateLimit(std::chrono::steady_clock::duration period) : period_(period) {}
  bool due(std::chrono::steady_clock::time_point now) {
    if (armed_ && now - last_ < period_) return false;
    armed_ = true;
    last_ = now;
    return true;
  }

 private:
  const std::chrono::steady_clock::duration period_;
  std::chrono::steady_clock::time_point last_{};
  bool armed_ = false;
};

}  // namespace kslink_audio
