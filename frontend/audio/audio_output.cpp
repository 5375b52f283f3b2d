/*
 * Moves sound from a callback to a sink through a ring and one writer thread that lives from
 * start() to stop(). Samples enter by on_samples() and push(), which touch only the ring; run()
 * takes them out, writes them and shows them to the observer. The ring's closed state steers both
 * ends: pushes are refused while it is closed, and the writer ends once it is closed and empty.
 */
#include "frontend/audio/audio_output.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "frontend/audio/audio_log.h"
#include "libkslink_utils/src/kslink_util_cfg.h"

namespace kslink_audio {

namespace {
constexpr size_t kWriteChunk = 4096 * 4;  // frames taken per write (about 93 ms)
constexpr auto kPopWait = std::chrono::milliseconds(100);
constexpr int kSinkTextMax = 255;
}  // namespace

// The ring starts closed, so samples pushed before start() are discarded. The 4 is the frame size
// of the default Format.
AudioOutput::AudioOutput(size_t queue_bytes) : ring_(queue_bytes, 4) { ring_.close(); }

AudioOutput::~AudioOutput() { stop(); }

void AudioOutput::set_observer(std::function<void(std::span<const uint8_t>)> observer) {
  std::lock_guard lock(mu_);
  observer_ = std::move(observer);
}

int AudioOutput::start(std::unique_ptr<AudioSink> sink, const Format& format) {
  std::lock_guard lock(mu_);
  if (!sink || writer_.joinable()) return -1;
  // Opened before anything else changes, so a failure leaves the ring closed and the object ready
  // for another start().
  if (sink->open(format) != 0) return -1;
  sink_ = std::move(sink);
  format_ = format;
  // Must precede the thread: a writer that found the ring closed and empty would end at once.
  // sink_ and format_ are also set first, since run() reads them without the lock.
  ring_.reopen();
  running_ = true;
  writer_ = std::thread([this] { run(); });
  return 0;
}

void AudioOutput::push(std::span<const uint8_t> bytes) { ring_.push(bytes); }

void AudioOutput::stop() {
  std::lock_guard lock(mu_);
  if (!writer_.joinable()) return;
  ring_.close();
  // Joined with mu_ held, so neither run() nor the observer may take mu_, which rules out calling
  // start(), stop() or set_observer() from the observer. The sink is closed only after the last
  // write.
  writer_.join();
  sink_->close();
  sink_.reset();
  running_ = false;
}

void AudioOutput::run() {
  std::vector<uint8_t> buffer(kWriteChunk);
  const size_t prefill = sink_->prefill_bytes(format_);
  // The first pop waits for the whole jitter buffer, later ones for any sound at all. An under-run
  // brings the wait back.
  size_t need = prefill;
  uint64_t dropped_seen = 0;
  RateLimit drop_log(std::chrono::seconds(1));
  for (;;) {
    const size_t n = ring_.pop(buffer, need, kPopWait);
    if (n == 0) {
      // A zero is otherwise just a timeout, for instance while less than the jitter buffer is
      // queued.
      if (ring_.closed() && ring_.queued() == 0) break;  // nothing comes after a close
      continue;
    }
    need = 1;
    const std::span<const uint8_t> bytes(buffer.data(), n);
    if (sink_->write(bytes) == 0) written_ += n;
    if (observer_) observer_(bytes);
    if (sink_->take_underrun()) need = prefill;
    const uint64_t dropped = ring_.dropped_bytes();
    // dropped_seen moves only when a line is logged, so drops during the quiet second are reported
    // by a later pass.
    if (dropped != dropped_seen && drop_log.due(std::chrono::steady_clock::now())) {
      AUDIO_LOG_W("sink too slow: %llu bytes of sound dropped so far\n",
                  static_cast<unsigned long long>(dropped));
      dropped_seen = dropped;
    }
  }
}

AudioOutput& output() {
  // Never destroyed: the USB event thread may hand it samples until the process ends.
  static AudioOutput* const out = new AudioOutput;
  return *out;
}

bool start_configured_output() {
  char* path = kslink_cfg_path();
  std::string text(kSinkTextMax + 1, '\0');
  kslink_cfg_read_string("audio", "sink", text.data(), kSinkTextMax + 1, "none", path);
  std::free(path);
  // Cuts the padding at the first NUL; with it, "alsa" would not compare equal in
  // parse_sink_spec().
  text.resize(std::char_traits<char>::length(text.c_str()));
  const std::optional<SinkSpec> spec = parse_sink_spec(text);
  if (!spec) {
    AUDIO_LOG_E("[audio] sink = %s: not none, alsa[:DEVICE] or wav:PATH; no sound is played\n",
                text.c_str());
    return false;
  }
  if (spec->kind == SinkSpec::Kind::kNone) return false;
  if (output().running()) return true;
  return output().start(make_sink(*spec)) == 0;
}

void on_samples(const uint8_t* data, int length, int sample_rate, int bits_per_sample) {
  const Format format;
  // Samples in another rate or depth are discarded without conversion.
  if (data == nullptr || length <= 0 || sample_rate != format.sample_rate ||
      bits_per_sample != format.bits) {
    return;
  }
  output().push(std::span<const uint8_t>(data, static_cast<size_t>(length)));
}

}  // namespace kslink_audio
