// The WAV sink: the header's sizes are rewritten after every write, so that the file is
// valid whenever the process stops, however it stops.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "frontend/audio/audio_log.h"
#include "frontend/audio/audio_sink.h"
#include "frontend/audio/wav_file.h"

namespace kslink_audio {

namespace {

// Writes the lowest byte first whatever the host's byte order: 44100 (0xAC44) in 4 bytes becomes
// 44 AC 00 00.
void put_le(uint8_t* p, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// write() may take only part of the data, so the loop goes on from where it stopped; a call
// interrupted before writing anything is repeated.
bool write_all(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// data_ counts the sample bytes that the header describes, and never exceeds kWavMaxData. fd_ is
// -1 while no file is open. Opening truncates an existing file, so each open() starts a new
// recording.
class WavSink final : public AudioSink {
 public:
  explicit WavSink(std::string path) : path_(std::move(path)) {}
  ~WavSink() override { close(); }

  int open(const Format& format) override {
    close();
    format_ = format;
    data_ = 0;
    full_logged_ = false;
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) {
      AUDIO_LOG_E("cannot open WAV file \"%s\": %s\n", path_.c_str(), std::strerror(errno));
      return -1;
    }
    // A header for zero bytes reserves the first 44 bytes, so samples start after it and the file
    // is already a valid, empty WAV.
    const auto header = wav_header(format_, 0);
    if (!write_all(fd_, header.data(), header.size())) {
      // Logged before close(), which could change errno.
      AUDIO_LOG_E("cannot write WAV file \"%s\": %s\n", path_.c_str(), std::strerror(errno));
      close();
      return -1;
    }
    AUDIO_LOG_I("writing WAV file \"%s\"\n", path_.c_str());
    return 0;
  }

  int write(std::span<const uint8_t> frames) override {
    if (fd_ < 0) return -1;
    size_t n = frames.size();
    if (data_ + n > kWavMaxData) {
      // Keeps only the whole frames that still fit: with 4-byte frames the limit of 4294967259
      // bytes allows 4294967256. Once full, n is 0 and write() reports success, so the writer
      // carries on and the warning appears once per open().
      n = static_cast<size_t>(kWavMaxData - data_) / format_.frame_bytes() * format_.frame_bytes();
      if (!full_logged_)
        AUDIO_LOG_W("WAV file \"%s\" is full; later sound is dropped\n", path_.c_str());
      full_logged_ = true;
    }
    if (n == 0) return 0;
    // Samples go in before the header is updated, so a stop between the two leaves a header that
    // describes only bytes already in the file.
    if (::lseek(fd_, 0, SEEK_END) < 0 || !write_all(fd_, frames.data(), n)) {
      AUDIO_LOG_E("cannot write WAV file \"%s\": %s\n", path_.c_str(), std::strerror(errno));
      return -1;
    }
    data_ += n;
    const auto header = wav_header(format_, static_cast<uint32_t>(data_));
    // pwrite() writes at offset 0 without moving the file offset.
    if (::pwrite(fd_, header.data(), header.size(), 0) != static_cast<ssize_t>(header.size())) {
      AUDIO_LOG_E("cannot update WAV header of \"%s\": %s\n", path_.c_str(), std::strerror(errno));
      return -1;
    }
    return 0;
  }

  void close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  const std::string path_;
  Format format_;
  int fd_ = -1;
  uint64_t data_ = 0;
  bool full_logged_ = false;
};

}  // namespace

// Builds the header field by field at fixed offsets, with numbers in little-endian order.
// data_bytes must not exceed kWavMaxData, or the sum at offset 4 would wrap.
std::array<uint8_t, kWavHeaderBytes> wav_header(const Format& format, uint32_t data_bytes) {
  std::array<uint8_t, kWavHeaderBytes> h{};
  const auto frame = static_cast<uint32_t>(format.frame_bytes());
  std::memcpy(h.data(), "RIFF", 4);
  // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36, plus the samples.
  put_le(h.data() + 4, 36 + data_bytes, 4);
  std::memcpy(h.data() + 8, "WAVEfmt ", 8);
  put_le(h.data() + 16, 16, 4);  // PCM format chunk
  put_le(h.data() + 20, 1, 2);   // PCM
  put_le(h.data() + 22, static_cast<uint32_t>(format.channels), 2);
  put_le(h.data() + 24, static_cast<uint32_t>(format.sample_rate), 4);
  // Bytes per second: 44100 * 4 = 176400 for 16-bit stereo.
  put_le(h.data() + 28, static_cast<uint32_t>(format.sample_rate) * frame, 4);
  put_le(h.data() + 32, frame, 2);
  put_le(h.data() + 34, static_cast<uint32_t>(format.bits), 2);
  std::memcpy(h.data() + 36, "data", 4);
  put_le(h.data() + 40, data_bytes, 4);
  return h;
}

std::unique_ptr<AudioSink> make_wav_sink(const std::string& path) {
  return std::make_unique<WavSink>(path);
}

}  // namespace kslink_audio
