// The accessory protocol's audio-mode request: asks the phone to route its audio to the
// accessory as 16-bit PCM, 2 channels, 44100 Hz.
#include "libaoa/usb_aoa.h"
#include "libaoa/usb_aoa_log.h"

namespace {

constexpr uint8_t kVendorOut = 0x40;
constexpr uint16_t kAudioPcm16Stereo44100 = 1;

}  // namespace

extern "C" int aoa_set_audio_mode(usb::DeviceHandle* handle) {
  if (handle == nullptr) return AOA_ERROR_GENERAL;
  int r = usb::kErrorOther;
  try {
    r = handle->control_transfer(kVendorOut, AOA_REQ_SET_AUDIO_MODE, kAudioPcm16Stereo44100, 0,
                                 nullptr, 0, AOA_CONTROL_TIMEOUT_MS);
  } catch (...) {
  }
  if (r != 0) AOA_ERR("libusb_control_transfer ret = %d\n", r);
  return r;
}
