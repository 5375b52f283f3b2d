// The head unit with audio enabled: with a sink configured it starts reception once the
// phone is linked as an accessory with audio and the sound reaches the sink; with sink
// none the phone is still asked for audio but nothing is started.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "frontend/audio/audio_output.h"
#include "libkslink/ks_link_audio.h"
#include "tests/hu/hu_fixture.h"

namespace {

std::string wav_path() {
  return (std::filesystem::temp_directory_path() /
          ("kslink_hu_audio_" + std::to_string(::getpid()) + ".wav"))
      .string();
}

class HuAudioTest : public hutest::HuTest {
 protected:
  explicit HuAudioTest(const std::string& sink = "wav:" + wav_path()) {
    extra_conf = "enable_usb_audio=1\n[audio]\nsink=" + sink + "\n";
  }
  void TearDown() override {
    hutest::HuTest::TearDown();
    EXPECT_FALSE(audio_thread_live());
    kslink_audio::output().stop();
    std::filesystem::remove(wav_path());
  }
  void link_with_timing() {
    link_phone();
    usb::TimingModel timing;
    timing.enabled = true;
    bus_->set_timing(timing);
    EXPECT_TRUE(phone_->audio_requested());
    EXPECT_EQ(kl_get_aoa_function(), 2);
  }
};

class HuNoSinkTest : public HuAudioTest {
 protected:
  HuNoSinkTest() : HuAudioTest("none") {}
};

TEST_F(HuAudioTest, TheConfiguredSinkReceivesThePhonesSound) {
  link_with_timing();
  ASSERT_TRUE(hutest::eventually([] {
    return kslink_audio::output().written_bytes() >= 44100 * 4 / 2;
  })) << log_text();
  EXPECT_TRUE(audio_thread_live());
  std::ifstream in(wav_path(), std::ios::binary);
  std::vector<char> header(44);
  ASSERT_TRUE(in.read(header.data(), 44));
  EXPECT_EQ(std::string(header.data(), 4), "RIFF");
}

TEST_F(HuNoSinkTest, SinkNoneStartsNothing) {
  link_with_timing();
  EXPECT_FALSE(audio_thread_live());
  EXPECT_FALSE(kslink_audio::output().running());
}

}  // namespace
