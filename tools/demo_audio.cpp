// The demo's audio phase (--audio wav): a simulated phone with accessory audio on the
// virtual bus (with its timing model, so that the tone comes in real time), linked; the
// head unit plays the phone's tone into a WAV file in the runtime folder and prints
// "audio: PATH (N.N s)".
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "frontend/audio/audio_output.h"
#include "libkslink/ks_link.h"
#include "libkslink/ks_link_audio.h"
#include "phonesim/phone.h"
#include "platform/platform.h"
#include "tools/demo_common.h"
#include "tools/demo_road.h"
#include "usb/virtual_bus.h"

namespace demo {
namespace {

constexpr double kSeconds = 2.0;  // of tone written before the phone is unplugged
constexpr uint64_t kBytesPerSecond = 44100 * 4;

int fail(const char* what) {
  step("FAILED: %s", what);
  kl_link_shutdown();
  kslink_audio::output().stop();
  kl_usb_exit();
  usb::VirtualBus::shared()->set_timing({});
  return kExitWalkFailed;
}

// The data size the file's header gives.
uint32_t wav_data_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<unsigned char> header(44);
  if (!in.read(reinterpret_cast<char*>(header.data()), 44)) return 0;
  return header[40] | (header[41] << 8) | (header[42] << 16) | (uint32_t{header[43]} << 24);
}

}  // namespace

int run_audio_to_wav() {
  const std::filesystem::path dir = std::filesystem::path(platform::runtime_dir()) / "demo";
  std::filesystem::create_directories(dir);
  const std::filesystem::path wav = dir / "phone-audio.wav";
  auto bus = usb::VirtualBus::shared();
  usb::set_default_context(bus);
  usb::TimingModel timing;
  timing.enabled = true;
  bus->set_timing(timing);
  if (kl_usb_init() < 0) return fail("usb init");

  step("audio: a phone whose sound is asked for (accessory audio), a %.0f Hz tone",
       phonesim::AudioConfig{}.tone_hz);
  phonesim::PhoneConfig cfg;
  cfg.serial = "SIM0000003";
  phonesim::Phone phone(bus, cfg);
  phone.plug();
  if (!wait_until([] { return kl_get_device_num() > 0; })) return fail("no phone found");
  if (kslink_audio::output().start(kslink_audio::make_wav_sink(wav.string())) != 0) {
    return fail("WAV file");
  }
  kl_set_audio_callback(kslink_audio::on_samples);
  forget_statuses();
  kl_session_reset();
  if (kl_aoa_start(cfg.vid, cfg.pid, 1) != 0) return fail("session start");
  if (!wait_status(KSLINK_STATUS_CONNECTED, 0)) return fail("app did not start");
  if (kl_get_aoa_function() != 2) return fail("the accessory came back without audio");
  if (audio_thread_start() != 0) return fail("audio thread");
  step("audio: accessory with audio linked, audio thread started");
  if (!wait_until(
          [] { return kslink_audio::output().written_bytes() >= kSeconds * kBytesPerSecond; },
          static_cast<int>(kSeconds * 1000) + 10000)) {
    return fail("no sound arrived");
  }
  step("audio: unplugging the phone");
  phone.unplug();
  if (!wait_until([] { return kl_get_connect_status() != KSLINK_STATUS_CONNECTED; })) {
    return fail("no end reported");
  }
  kl_link_shutdown();
  kslink_audio::output().stop();
  kl_usb_exit();
  bus->set_timing({});
  const double seconds = static_cast<double>(wav_data_bytes(wav)) / kBytesPerSecond;
  std::printf("audio: %s (%.1f s)\n", wav.c_str(), seconds);
  std::fflush(stdout);
  return seconds > 0 ? kExitOk : kExitWalkFailed;
}

}  // namespace demo
