// The ALSA sink: plays through the device's own buffer, kept from running dry by the
// writer's jitter buffer; an under-run is counted, logged at most once a second while
// they go on, and the device is prepared again.
#include <alsa/asoundlib.h>

#include <cerrno>
#include <utility>

#include "frontend/audio/audio_log.h"
#include "frontend/audio/audio_sink.h"

namespace kslink_audio {

namespace {

// Passed to snd_pcm_set_params() as the wanted overall latency in microseconds, so 100 ms.
constexpr unsigned kDeviceLatencyUs = 100000;  // the device's buffer
constexpr int kPrefillMs = 60;                 // gathered before playing (jitter buffer)

// pcm_ is null while no device is open, and write() and close() test for that. underrun_ passes
// from write() to take_underrun() without a lock, so both belong on one thread, as in
// AudioOutput::run().
class AlsaSink final : public AudioSink {
 public:
  explicit AlsaSink(std::string device) : device_(std::move(device)) {}
  ~AlsaSink() override { close(); }

  int open(const Format& format) override {
    close();
    format_ = format;
    // Mode 0 opens the device in blocking mode, so snd_pcm_writei() waits for room and thereby
    // paces the writer thread.
    int r = snd_pcm_open(&pcm_, device_.c_str(), SND_PCM_STREAM_PLAYBACK, 0);
    if (r < 0) {
      AUDIO_LOG_E("cannot open ALSA device \"%s\": %s\n", device_.c_str(), snd_strerror(r));
      pcm_ = nullptr;
      return -1;
    }
    // The sample format is fixed here and format.bits is not consulted, so callers must pass 16
    // bits for frame_bytes() to agree with the device. The 1 lets ALSA resample when the hardware
    // lacks the rate.
    r = snd_pcm_set_params(pcm_, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED,
                           static_cast<unsigned>(format.channels),
                           static_cast<unsigned>(format.sample_rate), 1, kDeviceLatencyUs);
    if (r < 0) {
      AUDIO_LOG_E("ALSA device \"%s\" refuses 16-bit stereo at %d Hz: %s\n", device_.c_str(),
                  format.sample_rate, snd_strerror(r));
      close();
      return -1;
    }
    AUDIO_LOG_I("playing on ALSA device \"%s\"\n", device_.c_str());
    return 0;
  }

  int write(std::span<const uint8_t> frames) override {
    if (pcm_ == nullptr) return -1;
    const auto frame = static_cast<size_t>(format_.frame_bytes());
    const uint8_t* p = frames.data();
    // ALSA counts in frames, not bytes; a trailing part frame is left out by the division.
    auto left = static_cast<snd_pcm_uframes_t>(frames.size() / frame);
    while (left > 0) {
      const snd_pcm_sframes_t n = snd_pcm_writei(pcm_, p, left);
      // Handled apart from the other errors so that it can be counted and reported through
      // take_underrun(). p and left are unchanged, so the same samples are tried again once the
      // device is prepared.
      if (n == -EPIPE) {
        ++underruns_;
        underrun_ = true;
        if (log_limit_.due(std::chrono::steady_clock::now())) {
          AUDIO_LOG_W("ALSA under-run (%llu so far)\n",
                      static_cast<unsigned long long>(underruns_));
        }
        if (snd_pcm_prepare(pcm_) < 0) return -1;
        continue;
      }
      if (n < 0) {
        // Recovers from an interrupted call or a suspended device; other errors come back
        // unchanged and end the write. The 1 keeps ALSA from printing its own message.
        const int r = snd_pcm_recover(pcm_, static_cast<int>(n), 1);
        if (r < 0) {
          AUDIO_LOG_E("ALSA write failed: %s\n", snd_strerror(r));
          return -1;
        }
        continue;
      }
      p += static_cast<size_t>(n) * frame;
      left -= static_cast<snd_pcm_uframes_t>(n);
    }
    return 0;
  }

  void close() override {
    if (pcm_ != nullptr) {
      // Stops at once and discards what the device still holds, instead of waiting for it to play
      // out.
      snd_pcm_drop(pcm_);
      snd_pcm_close(pcm_);
    }
    pcm_ = nullptr;
  }

  size_t prefill_bytes(const Format& format) const override {
    // Rounds to whole frames before converting to bytes: 44100 * 60 / 1000 = 2646 frames, times 4
    // is 10584 bytes.
    return static_cast<size_t>(format.sample_rate) * kPrefillMs / 1000 *
           static_cast<size_t>(format.frame_bytes());
  }

  bool take_underrun() override { return std::exchange(underrun_, false); }

 private:
  const std::string device_;
  Format format_;
  snd_pcm_t* pcm_ = nullptr;
  uint64_t underruns_ = 0;
  bool underrun_ = false;
  RateLimit log_limit_{std::chrono::seconds(1)};
};

}  // namespace

std::unique_ptr<AudioSink> make_alsa_sink(const std::string& device) {
  return std::make_unique<AlsaSink>(device);
}

}  // namespace kslink_audio
