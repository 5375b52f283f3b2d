/*
 * Setup opens the configured sink and records in one flag whether it did; a later connection reads
 * that flag before starting the audio thread, and release ends the thread, stops the output and
 * clears the flag.
 */
#include "frontend/hu/hu_audio.h"

#include <atomic>

#include "frontend/audio/audio_output.h"
#include "frontend/hu/hu_log.h"
#include "libkslink/ks_link.h"
#include "libkslink/ks_link_audio.h"

namespace hu {

namespace {
constexpr int kAccessoryWithAudio = 2;  // kl_get_aoa_function
std::atomic<bool> playing{false};       // a sink other than "none" is open
}  // namespace

void audio_setup() {
  playing = kslink_audio::start_configured_output();
  kl_set_audio_callback(kslink_audio::on_samples);
}

void audio_connected() {
  if (!playing.load()) return;
  if (kl_get_aoa_function() != kAccessoryWithAudio) {
    HU_LOG_W("audio: the phone offers no accessory audio; nothing is played\n");
    return;
  }
  if (audio_thread_start() != 0) HU_LOG_E("audio: the audio thread did not start\n");
}

void audio_release() {
  HU_LOG_I("audio_device_release\n");
  // The thread is ended before the output it feeds is stopped.
  audio_thread_exit();
  kslink_audio::output().stop();
  playing = false;
}

}  // namespace hu
