// The head unit's audio output: the phone's samples cross from the USB event thread to a
// writer thread through a bounded ring that drops the oldest sound when the sink falls
// behind, so that the event thread never waits; the writer plays them on the sink.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>

#include "frontend/audio/audio_ring.h"
#include "frontend/audio/audio_sink.h"

namespace kslink_audio {

// One second of 44100 Hz 16-bit stereo.
constexpr size_t kDefaultQueueBytes = 176400;

class AudioOutput {
 public:
  explicit AudioOutput(size_t queue_bytes = kDefaultQueueBytes);
  ~AudioOutput();  // stop()
  AudioOutput(const AudioOutput&) = delete;
  AudioOutput& operator=(const AudioOutput&) = delete;

  // Opens the sink and starts the writer: 0, or -1 when the sink did not open (logged) or
  // an output already runs.
  int start(std::unique_ptr<AudioSink> sink, const Format& format = {});
  // Queues samples; never waits. Dropped while no output runs.
  void push(std::span<const uint8_t> bytes);
  // Writes what is queued, closes the sink and joins the writer. Idempotent.
  void stop();
  bool running() const { return running_.load(); }

  uint64_t written_bytes() const { return written_.load(); }
  uint64_t dropped_bytes() const { return ring_.dropped_bytes(); }
  // Runs on the writer thread after each write, with the bytes written (measurements).
  // Set it before start().
  void set_observer(std::function<void(std::span<const uint8_t>)> observer);

 private:
  void run();

  AudioRing ring_;
  std::atomic<bool> running_{false};
  std::atomic<uint64_t> written_{0};
  std::mutex mu_;  // guards sink_, format_, observer_, writer_ (start and stop)
  std::unique_ptr<AudioSink> sink_;
  Format format_;
  std::function<void(std::span<const uint8_t>)> observer_;
  std::thread writer_;
};

// The process's output, configured by [audio] sink of kslink.conf.
AudioOutput& output();
// Starts output() with the configured sink: true when one plays (false for "none", an
// unknown value or a sink that did not open, each logged).
bool start_configured_output();
// The sample callback to register with kl_set_audio_callback: hands samples to output().
void on_samples(const uint8_t* data, int length, int sample_rate, int bits_per_sample);

}  // namespace kslink_audio
