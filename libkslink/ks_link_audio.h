// The link core's audio: the sample callback registered with the accessory layer, and the
// audio thread that runs reception on the open accessory until it is stopped.
#pragma once

#include "libaoa/usb_aoa_audio.h"

extern "C" {
// Registers the callback for the phone's samples; 0, and the audio thread may start.
int kl_set_audio_callback(aoa_audio_cbk_t callback);
// Starts the audio thread once a callback is registered: 0 started (or already running),
// -1 no callback registered or the thread could not start.
int audio_thread_start(void);
// Stops reception, wakes the audio thread's event loop and joins the thread. Idempotent.
void audio_thread_exit(void);
}

// True while the audio thread exists (started and not yet joined).
bool audio_thread_live();
