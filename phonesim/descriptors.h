// USB descriptors of the simulated phone in its two modes and of the other devices.
#pragma once

#include <cstdint>

#include "phonesim/phone.h"
#include "usb/usb_host.h"

namespace phonesim {

constexpr uint16_t kAccessoryVendor = 0x18D1;
constexpr uint16_t kAccessoryProduct = 0x2D00;
constexpr uint16_t kAccessoryAdbProduct = 0x2D01;
constexpr uint16_t kAccessoryAudioProduct = 0x2D04;
constexpr uint16_t kAccessoryAudioAdbProduct = 0x2D05;

// String descriptor indices used by every simulated device.
constexpr uint8_t kStringManufacturer = 1;
constexpr uint8_t kStringProduct = 2;
constexpr uint8_t kStringSerial = 3;

constexpr uint8_t kAudioIsoAttributes = 0x0D;  // isochronous, synchronous, data
constexpr uint16_t kAudioIsoMaxPacket = 256;   // 44.1 kHz 16-bit stereo fits in 1 ms

usb::DeviceDescriptor device_descriptor(uint16_t vid, uint16_t pid);
// The product id an accessory comes back with.
uint16_t accessory_product_id(bool adb, bool audio);

// Normal mode: a media-transfer interface and, with ADB, the ADB interface.
usb::ConfigDescriptor normal_config(const PhoneConfig& config);
// Accessory mode: the accessory interface, the ADB interface, and with audio the audio
// control and audio streaming interfaces.
usb::ConfigDescriptor accessory_config(const PhoneConfig& config, bool audio);
// Audio interfaces only (an accessory that offers audio and nothing else).
usb::ConfigDescriptor audio_only_config();
// One vendor interface 0xFF/0xFF/0xFF with a bulk pair (a modem).
usb::ConfigDescriptor modem_config();
// A still-image interface with a bulk pair (a phone that speaks no accessory protocol).
usb::ConfigDescriptor image_config();

}  // namespace phonesim
