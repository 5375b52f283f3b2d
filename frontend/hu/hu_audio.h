// The head unit's side of the phone's sound: with audio enabled, the sample callback is
// registered and the configured sink ([audio] sink) is opened; the link does not start
// reception itself, so the head unit starts the audio thread once the accessory with
// audio is linked, and releases the sink when the session ends.
#pragma once

namespace hu {

void audio_setup();      // hu_main, audio enabled
void audio_connected();  // the link is connected
void audio_release();    // the session ended, audio enabled

}  // namespace hu
