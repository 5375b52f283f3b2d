/*
 * Builds the device and configuration descriptors as plain values, with nothing kept between
 * calls. A configuration starts empty and gets its interfaces appended through the local helpers,
 * numbered from 0 in list order. That order matters to the audio helper, which takes its interface
 * numbers from the length of the list so far.
 */
#include "phonesim/descriptors.h"

namespace phonesim {

namespace {

constexpr uint16_t kHighSpeedBulk = 512;
constexpr uint16_t kInterruptPacket = 28;

usb::EndpointDescriptor bulk(uint8_t address, uint16_t max_packet) {
  return {.bEndpointAddress = address,
          .bmAttributes = usb::kTransferTypeBulk,
          .wMaxPacketSize = max_packet,
          .bInterval = 0};
}

// Gives the interface alternate setting 0 alone; add_audio appends the second setting to the
// result itself.
usb::Interface single(uint8_t number, uint8_t cls, uint8_t subclass, uint8_t protocol,
                      std::vector<usb::EndpointDescriptor> endpoints) {
  usb::Interface interface;
  interface.altsettings.push_back({.bInterfaceNumber = number,
                                   .bAlternateSetting = 0,
                                   .bInterfaceClass = cls,
                                   .bInterfaceSubClass = subclass,
                                   .bInterfaceProtocol = protocol,
                                   .endpoints = std::move(endpoints)});
  return interface;
}

// Keeps 512-byte packets even when accessory_config gives its own bulk pair another size from
// bulk_max_packet.
usb::Interface adb_interface(uint8_t number) {
  return single(number, 0xFF, 0x42, 0x01,
                {bulk(kAdbEndpointIn, kHighSpeedBulk), bulk(kAdbEndpointOut, kHighSpeedBulk)});
}

// Audio control (no endpoints) and audio streaming: alt 0 idle, alt 1 streaming.
void add_audio(usb::ConfigDescriptor& config) {
  // The next free number, which holds as long as the interfaces before it are numbered from 0
  // without gaps: 2 and 3 for the audio pair after accessory and ADB, 0 and 1 in
  // audio_only_config.
  const auto control = static_cast<uint8_t>(config.interfaces.size());
  config.interfaces.push_back(single(control, 0x01, 0x01, 0x00, {}));
  const auto streaming = static_cast<uint8_t>(control + 1);
  usb::Interface interface = single(streaming, 0x01, 0x02, 0x00, {});
  // Only this setting has an endpoint, so no audio can flow until the host selects it. At high
  // speed interval 4 means 2^3 = 8 microframes, or 1 ms, which needs at most 45 stereo frames of 4
  // bytes: 180 of the 256 allowed.
  interface.altsettings.push_back({.bInterfaceNumber = streaming,
                                   .bAlternateSetting = 1,
                                   .bInterfaceClass = 0x01,
                                   .bInterfaceSubClass = 0x02,
                                   .bInterfaceProtocol = 0x00,
                                   .endpoints = {{.bEndpointAddress = kAudioEndpointIn,
                                                  .bmAttributes = kAudioIsoAttributes,
                                                  .wMaxPacketSize = kAudioIsoMaxPacket,
                                                  .bInterval = 4}}});
  config.interfaces.push_back(std::move(interface));
}

}  // namespace

usb::DeviceDescriptor device_descriptor(uint16_t vid, uint16_t pid) {
  usb::DeviceDescriptor d;
  d.idVendor = vid;
  d.idProduct = pid;
  d.bcdDevice = 0x0100;
  d.iManufacturer = kStringManufacturer;
  d.iProduct = kStringProduct;
  d.iSerialNumber = kStringSerial;
  return d;
}

uint16_t accessory_product_id(bool adb, bool audio) {
  // ADB raises the id by one in either case: 0x2D00 to 0x2D01 without audio, 0x2D04 to 0x2D05 with
  // it.
  if (audio) return adb ? kAccessoryAudioAdbProduct : kAccessoryAudioProduct;
  return adb ? kAccessoryAdbProduct : kAccessoryProduct;
}

usb::ConfigDescriptor normal_config(const PhoneConfig& config) {
  usb::ConfigDescriptor c;
  c.interfaces.push_back(single(0, 0x06, 0x01, 0x01,
                                {bulk(kAccessoryEndpointIn, kHighSpeedBulk),
                                 bulk(kAccessoryEndpointOut, kHighSpeedBulk),
                                 {.bEndpointAddress = 0x84,
                                  .bmAttributes = usb::kTransferTypeInterrupt,
                                  .wMaxPacketSize = kInterruptPacket,
                                  .bInterval = 6}}));
  // Number 1 is free because the media-transfer interface is the only one before it.
  if (config.has_adb) c.interfaces.push_back(adb_interface(1));
  return c;
}

usb::ConfigDescriptor accessory_config(const PhoneConfig& config, bool audio) {
  usb::ConfigDescriptor c;
  c.interfaces.push_back(single(0, 0xFF, 0xFF, 0x00,
                                {bulk(kAccessoryEndpointIn, config.bulk_max_packet),
                                 bulk(kAccessoryEndpointOut, config.bulk_max_packet)}));
  if (config.has_adb) c.interfaces.push_back(adb_interface(1));
  // Has to come after the optional ADB interface, whose number is fixed at 1; without ADB the
  // audio interfaces become 1 and 2.
  if (audio) add_audio(c);
  return c;
}

usb::ConfigDescriptor audio_only_config() {
  usb::ConfigDescriptor c;
  add_audio(c);
  return c;
}

usb::ConfigDescriptor modem_config() {
  usb::ConfigDescriptor c;
  // Differs from the accessory interface in the protocol byte, 0xFF instead of 0x00, so a host has
  // to compare all three class bytes to tell them apart.
  c.interfaces.push_back(single(
      0, 0xFF, 0xFF, 0xFF,
      {bulk(kAccessoryEndpointIn, kHighSpeedBulk), bulk(kAccessoryEndpointOut, kHighSpeedBulk)}));
  return c;
}

usb::ConfigDescriptor image_config() {
  usb::ConfigDescriptor c;
  // The same class triple as in normal_config, but without the interrupt endpoint.
  c.interfaces.push_back(single(
      0, 0x06, 0x01, 0x01,
      {bulk(kAccessoryEndpointIn, kHighSpeedBulk), bulk(kAccessoryEndpointOut, kHighSpeedBulk)}));
  return c;
}

}  // namespace phonesim
