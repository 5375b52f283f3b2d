// The phone's tone through the whole path: the simulated phone with audio, the link
// session, the audio thread, the bounded queue and the WAV sink; and a phone unplugged
// mid-stream.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <vector>

#include "frontend/audio/audio_output.h"
#include "libaoa/usb_aoa_audio.h"
#include "libkslink/ks_link_audio.h"
#include "phonesim/audio_source.h"
#include "tests/link/link_fixture.h"

namespace {

using linktest::LinkTest;
using linktest::recorder;

constexpr size_t kFrameBytes = 4;
constexpr size_t kBytesPerSecond = 44100 * kFrameBytes;

struct Wav {
  uint32_t riff_size = 0, data_size = 0;
  std::vector<int16_t> samples;  // interleaved left, right
};

Wav read_wav(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> b{std::istreambuf_iterator<char>(in), {}};
  Wav w;
  if (b.size() < 44) return w;
  const auto le32 = [&](size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (uint32_t{b[at + 3]} << 24);
  };
  w.riff_size = le32(4);
  w.data_size = le32(40);
  for (size_t i = 44; i + 1 < b.size(); i += 2) {
    w.samples.push_back(static_cast<int16_t>(b[i] | (b[i + 1] << 8)));
  }
  return w;
}

class AudioLinkTest : public LinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    usb::TimingModel timing;
    timing.enabled = true;
    bus_->set_timing(timing);
    wav_ = (dir_ / "phone.wav").string();
    ASSERT_EQ(kslink_audio::output().start(kslink_audio::make_wav_sink(wav_)), 0);
    ASSERT_EQ(kl_set_audio_callback(kslink_audio::on_samples), 0);
  }
  void TearDown() override {
    LinkTest::TearDown();
    kslink_audio::output().stop();
    EXPECT_EQ(kslink::session().live_threads(), 0);
    EXPECT_FALSE(audio_thread_live());
    EXPECT_EQ(aoa::audio_transfers_in_flight(), 0);
  }
  // A phone with audio, linked, and the audio thread started as the head unit does.
  phonesim::Phone& linked_phone() {
    phonesim::PhoneConfig config;
    config.audio.tone_hz = 997;  // not a divisor of the rate: every phase is exercised
    config.audio.marker_every_ms = 250;
    phonesim::Phone& phone = add_phone(config);
    connect(phone, 1);
    EXPECT_TRUE(phone.audio_requested());
    EXPECT_EQ(kl_get_aoa_function(), 2);
    EXPECT_EQ(audio_thread_start(), 0);
    return phone;
  }
  std::string wav_;
};

// Over 1.5 s the tone arrives at its frequency with every sample in place: the stream's
// position is read from a marker, and every other frame must be the phone's sine there.
TEST_F(AudioLinkTest, ToneArrivesInTheWavFileAtItsFrequencyWithoutGaps) {
  phonesim::Phone& phone = linked_phone();
  ASSERT_TRUE(linktest::eventually([] {
    return kslink_audio::output().written_bytes() >= kBytesPerSecond * 3 / 2;
  })) << log_text();
  kl_aoa_stop();
  EXPECT_FALSE(audio_thread_live());  // the session's release joined the audio thread
  kslink_audio::output().stop();
  EXPECT_EQ(kslink_audio::output().dropped_bytes(), 0u);

  const Wav wav = read_wav(wav_);
  ASSERT_EQ(wav.data_size, wav.samples.size() * 2);
  ASSERT_EQ(wav.riff_size, 36 + wav.data_size);
  const size_t frames = wav.samples.size() / 2;
  ASSERT_GE(frames, 44100u * 3 / 2);
  size_t first_marker = frames;
  for (size_t i = 0; i + 1 < frames; ++i) {
    if (wav.samples[2 * i] == phonesim::tone::kMarkerLeft &&
        wav.samples[2 * i + 1] == phonesim::tone::kMarkerRight) {
      first_marker = i;
      break;
    }
  }
  ASSERT_LT(first_marker + 1, frames);
  const phonesim::AudioConfig& cfg = phone.config().audio;
  const uint64_t seq = static_cast<uint16_t>(wav.samples[2 * first_marker + 2]);
  const uint64_t origin = seq * phonesim::tone::marker_period(cfg) - first_marker;
  size_t wrong = 0;
  for (size_t i = 0; i < frames; ++i) {
    int16_t left = 0, right = 0;
    phonesim::tone::frame(cfg, origin + i, left, right);
    if (std::abs(wav.samples[2 * i] - left) > 1 || std::abs(wav.samples[2 * i + 1] - right) > 1) {
      ++wrong;
    }
  }
  EXPECT_EQ(wrong, 0u) << "of " << frames << " frames";
}

// The phone leaving mid-stream ends the session once; its release leaves nothing running.
TEST_F(AudioLinkTest, UnplugDuringAudioEndsTheSessionOnce) {
  phonesim::Phone& phone = linked_phone();
  ASSERT_TRUE(linktest::eventually([] { return kslink_audio::output().written_bytes() > 0; }));
  phone.set_audio_unplug_after_packets(50);
  ASSERT_TRUE(wait_end()) << log_text();
  ASSERT_TRUE(linktest::eventually([] { return aoa::audio_transfers_in_flight() == 0; }));
  kl_aoa_release();
  EXPECT_FALSE(audio_thread_live());  // the release joined it
  std::lock_guard<std::mutex> lock(recorder().mutex);
  EXPECT_EQ(recorder().clear_sources, std::vector<int>{KSLINK_NO_DEVICE});
}

}  // namespace
