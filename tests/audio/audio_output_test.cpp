// The head unit's audio output: the sink setting, the bounded queue that drops the oldest
// sound, the WAV file valid after every write, the ALSA sink's failure to open, and a
// slow sink never holding up the thread that hands samples in.
#include "frontend/audio/audio_output.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <numeric>
#include <sstream>
#include <vector>

#include "frontend/audio/audio_ring.h"
#include "frontend/audio/audio_sink.h"
#include "frontend/audio/wav_file.h"
#include "libkslink_utils/src/kslink_util_log.h"

namespace {

using kslink_audio::AudioRing;
using kslink_audio::SinkSpec;

// The values wrap from 255 to 0, so each byte tells its position in the stream modulo 256. A test
// can read from the first value that came out how many bytes went missing before it.
std::vector<uint8_t> counting(size_t n, uint8_t from = 0) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), from);
  return v;
}

// The caller makes sure that at + 3 lies inside b. The top byte is widened before its shift,
// because a uint8_t is promoted to a signed int, where 0x80 << 24 would not fit.
uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (uint32_t{b[at + 3]} << 24);
}

std::vector<uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class AudioOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("kslink_audio_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    log_ = (dir_ / "kslink.log").string();
    kslink_log_deinit();
    kslink_log_init(log_.c_str(), 255);
  }
  void TearDown() override {
    kslink_log_deinit();
    std::error_code ec;
    // A failed test keeps its folder, so its log and WAV file can be looked at. The error code
    // overload keeps a failed removal from throwing a filesystem error.
    if (!HasFailure()) std::filesystem::remove_all(dir_, ec);
  }
  std::string log_text() {
    std::ifstream in(log_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::filesystem::path dir_;
  std::string log_;
};

TEST(SinkSpec, ParsesEachForm) {
  // Only the first colon separates kind and target, so "alsa:hw:1,0" gives "hw:1,0". The kind is
  // matched in lower case, and a colon with nothing after it is refused.
  struct Case {
    const char* text;
    bool valid;
    SinkSpec::Kind kind;
    const char* target;
  } cases[] = {
      {"none", true, SinkSpec::Kind::kNone, ""},
      {"", true, SinkSpec::Kind::kNone, ""},
      {"alsa", true, SinkSpec::Kind::kAlsa, "default"},
      {"alsa:hw:1,0", true, SinkSpec::Kind::kAlsa, "hw:1,0"},
      {"wav:/tmp/a b.wav", true, SinkSpec::Kind::kWav, "/tmp/a b.wav"},
      {"wav:", false, SinkSpec::Kind::kNone, ""},
      {"alsa:", false, SinkSpec::Kind::kNone, ""},
      {"pulse", false, SinkSpec::Kind::kNone, ""},
      {"WAV:/x", false, SinkSpec::Kind::kNone, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto spec = kslink_audio::parse_sink_spec(c.text);
    ASSERT_EQ(spec.has_value(), c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(spec->kind, c.kind);
    EXPECT_EQ(spec->target, c.target);
  }
}

TEST(AudioRingTest, DropsTheOldestWholeFramesAndCountsThem) {
  AudioRing ring(16, 4);
  ring.push(counting(3));      // a part frame waits for its rest
  ring.push(counting(21, 3));  // bytes 0..23: 6 frames, 4 fit
  EXPECT_EQ(ring.queued(), 16u);
  EXPECT_EQ(ring.dropped_bytes(), 8u);
  std::vector<uint8_t> out(64);
  ASSERT_EQ(ring.pop(out, 1, std::chrono::milliseconds(0)), 16u);
  // Of the 24 bytes pushed, the oldest 8 (values 0..7) are gone, so the first value out is 8.
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 16), counting(16, 8));
  // One push larger than the ring keeps its newest frames.
  ring.push(counting(40));
  ASSERT_EQ(ring.pop(out, 1, std::chrono::milliseconds(0)), 16u);
  // The ring was empty, so of the 40 bytes 0..23 are dropped and 24..39 stay. The drop count adds
  // up over the ring's life: 8 + 24 = 32.
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 16), counting(16, 24));
  EXPECT_EQ(ring.dropped_bytes(), 8u + 24u);
  // A pop waits for its minimum, and a close wakes it with what is left.
  ring.push(counting(4));
  // The 4 queued bytes are below the minimum of 8, so the timeout returns 0 and leaves them queued
  // for the pop after the close.
  EXPECT_EQ(ring.pop(out, 8, std::chrono::milliseconds(1)), 0u);
  ring.close();
  EXPECT_EQ(ring.pop(out, 8, std::chrono::seconds(10)), 4u);
  ring.push(counting(4));  // dropped after the close, uncounted
  EXPECT_EQ(ring.queued(), 0u);
}

TEST_F(AudioOutputTest, WavFileIsValidAfterEveryWrite) {
  const auto path = dir_ / "out.wav";
  auto sink = kslink_audio::make_wav_sink(path.string());
  ASSERT_EQ(sink->open({}), 0);
  size_t data = 0;
  // data runs through 176, 180, 4276 and 4276: the empty last write must succeed too. The file is
  // read while the sink is still open, so both size fields have to be right on disk before
  // close().
  for (size_t chunk : {176u, 4u, 4096u, 0u}) {
    ASSERT_EQ(sink->write(counting(chunk)), 0);
    data += chunk;
    const std::vector<uint8_t> file = read_file(path);
    ASSERT_EQ(file.size(), 44 + data);
    EXPECT_EQ(std::string(file.begin(), file.begin() + 4), "RIFF");
    // The RIFF size leaves out the first 8 bytes of the 44-byte header: 44 - 8 = 36, so it is 212
    // after the first chunk.
    EXPECT_EQ(le32(file, 4), 36 + data);
    EXPECT_EQ(std::string(file.begin() + 8, file.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(le32(file, 24), 44100u);
    EXPECT_EQ(le32(file, 28), 44100u * 4);
    EXPECT_EQ(file[32] | (file[33] << 8), 4);   // block align
    EXPECT_EQ(file[34] | (file[35] << 8), 16);  // bits
    EXPECT_EQ(le32(file, 40), data);
  }
  sink->close();
  EXPECT_EQ(kslink_audio::wav_header({}, 8)[22], 2);  // channels
}

TEST_F(AudioOutputTest, SinksThatCannotOpenSayWhy) {
  auto wav = kslink_audio::make_wav_sink((dir_ / "no" / "such" / "dir.wav").string());
  EXPECT_EQ(wav->open({}), -1);
  EXPECT_EQ(wav->write(counting(4)), -1);
  auto alsa = kslink_audio::make_alsa_sink("kslink_no_such_pcm");
  EXPECT_EQ(alsa->open({}), -1);
  EXPECT_EQ(alsa->write(counting(4)), -1);
  kslink_audio::AudioOutput out;
  EXPECT_EQ(out.start(kslink_audio::make_alsa_sink("kslink_no_such_pcm")), -1);
  EXPECT_FALSE(out.running());
  const std::string log = log_text();
  EXPECT_NE(log.find("cannot open WAV file"), std::string::npos);
  EXPECT_NE(log.find("cannot open ALSA device \"kslink_no_such_pcm\""), std::string::npos);
  // This is 60 ms of 4-byte frames: 44100 * 60 / 1000 = 2646 frames, or 10584 bytes.
  EXPECT_EQ(alsa->prefill_bytes({}), 44100u * 60 / 1000 * 4);  // the jitter buffer
}

// A sink that blocks until its gate opens: the pushing thread goes on, the oldest sound
// goes. The gate outlives the sink, which the output destroys when it stops.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  size_t written = 0;
};

class GateSink : public kslink_audio::AudioSink {
 public:
  explicit GateSink(Gate& gate) : gate_(gate) {}
  int open(const kslink_audio::Format&) override { return 0; }
  int write(std::span<const uint8_t> frames) override {
    std::unique_lock lock(gate_.mu);
    gate_.cv.wait(lock, [&] { return gate_.open; });
    gate_.written += frames.size();
    return 0;
  }
  void close() override {}

 private:
  Gate& gate_;
};

TEST_F(AudioOutputTest, ASlowSinkNeverHoldsUpTheProducer) {
  kslink_audio::AudioOutput out(4096);
  Gate gate;
  ASSERT_EQ(out.start(std::make_unique<GateSink>(gate)), 0);
  EXPECT_EQ(out.start(std::make_unique<GateSink>(gate)), -1);  // one output at a time
  const std::vector<uint8_t> packet = counting(176);
  // 1000 packets of 176 bytes are 176000 bytes against a queue of 4096, so with the gate shut most
  // of them must be dropped.
  for (int i = 0; i < 1000; ++i) out.push(packet);  // returns although nothing is written
  EXPECT_GT(out.dropped_bytes(), 0u);
  {
    std::lock_guard lock(gate.mu);
    gate.open = true;
    gate.cv.notify_all();
  }
  // The gate is declared after the output and so is destroyed before it: stop() must already have
  // destroyed the sink that refers to it. The second call checks that stopping twice is harmless.
  out.stop();
  out.stop();
  EXPECT_EQ(gate.written, out.written_bytes());
  // What was still queued at the stop must show up in one of the two counts, or the sum falls
  // short.
  EXPECT_EQ(out.written_bytes() + out.dropped_bytes(), 176000u);
  EXPECT_FALSE(out.running());
}

TEST(RateLimitTest, OncePerPeriod) {
  kslink_audio::RateLimit limit(std::chrono::seconds(1));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(limit.due(t0));
  EXPECT_FALSE(limit.due(t0 + std::chrono::milliseconds(999)));
  // A full period is enough, and the refused call at 999 ms must not restart it, or this one would
  // be refused too.
  EXPECT_TRUE(limit.due(t0 + std::chrono::seconds(1)));
}

}  // namespace
