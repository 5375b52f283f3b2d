// Accessory audio: the phone's sound as 16-bit stereo PCM at 44100 Hz on the audio
// streaming interface's isochronous IN endpoint, received with three transfers that
// resubmit themselves and handed packet by packet, in place, to one sample callback.
#pragma once

#include <cstdint>

#include "usb/usb_host.h"

enum {
  AOA_AUDIO_TRANSFERS = 3,
  AOA_AUDIO_BUFFER_SIZE = 8192,  // bytes of each transfer
  AOA_AUDIO_SAMPLE_RATE = 44100,
  AOA_AUDIO_BITS = 16,
  AOA_AUDIO_CHANNELS = 2,
};

// Called for every packet that received bytes: data is valid during the call only.
typedef void (*aoa_audio_cbk_t)(const uint8_t* data, int length, int sample_rate,
                                int bits_per_sample);

extern "C" {
// Starts reception on the endpoint and handles USB events until it ends: 0 once every
// transfer ended (aoa_audio_off, or each dropped out on an error), else the error that
// ended it. The handle must stay open until it returns.
int aoa_audio_on(usb::DeviceHandle* handle, uint8_t endpoint, int max_packet);
// Stops reception: cancels the transfers and waits until each ended. 0, or the last
// cancellation error; 0 at once when reception is stopped.
int aoa_audio_off(void);
// Allocates and submits transfer `index` (0..2): 0, -1 (no transfer object) or the
// submission error.
int audio_in(usb::DeviceHandle* handle, uint8_t endpoint, int max_packet, int index);

// The same on the open accessory; if_aoa_audio_on and if_aoa_audio_off return -1 when it
// has no audio interface.
int if_aoa_set_audio_callback(aoa_audio_cbk_t callback);
int if_aoa_audio_on(int index);
int if_aoa_audio_off(void);
}  // extern "C"

namespace aoa {

// What reception saw since the process started (for tests and measurements).
struct AudioCounters {
  uint64_t packets = 0;      // packets handed to the callback (or dropped: none registered)
  uint64_t bytes = 0;        // their bytes
  uint64_t empty = 0;        // zero-length packets
  uint64_t bad_packets = 0;  // packets with an error status (each ended its transfer)
  uint64_t bad_transfers = 0;
};
AudioCounters audio_counters();
// Transfers that are submitted or still running their callback.
int audio_transfers_in_flight();

}  // namespace aoa
