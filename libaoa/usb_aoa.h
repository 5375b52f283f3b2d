// USB accessory layer: the phone table, AOA control requests, opening and claiming the
// accessory, and bulk transfer on its endpoint pair. Written against the usb::Context
// interface, so it runs unchanged on libusb and on the virtual bus.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "usb/usb_host.h"

enum {
  AOA_PHONE_MAX = 3,
  AOA_STRING_SIZE = 256,
  AOA_GOOGLE_VID = 0x18D1,
  AOA_PID_ACCESSORY = 0x2D00,
  AOA_PID_ACCESSORY_AUDIO_ADB = 0x2D05,
  AOA_REQ_GET_PROTOCOL = 51,
  AOA_REQ_SEND_STRING = 52,
  AOA_REQ_START = 53,
  AOA_REQ_SET_AUDIO_MODE = 58,
  AOA_FUNCTION_ACCESSORY = 1,  // bits of the function value if_usb_aoa_init reports
  AOA_FUNCTION_ADB = 2,
  AOA_FUNCTION_AUDIO = 4,
  AOA_BULK_MAX_TRANSFER = 65536,
  AOA_BULK_TIMEOUT_MS = 500,
  AOA_CONTROL_TIMEOUT_MS = 1000,  // bound on every AOA control request
  // Result codes of the accessory layer.
  AOA_ERROR_GENERAL = -1,
  AOA_ERROR_OPEN_ACCESSORY = -2,
  AOA_ERROR_OPEN_PHONE = -3,
  KSLINK_ERROR_USB = -101,
  KSLINK_AOA_NONSUPPORT = -102,
  // if_aoa_accessory_revdata2 / sendata2 while no accessory is open.
  AOA_ERROR_NOT_OPEN = -4,  // LIBUSB_ERROR_NO_DEVICE: there is no device to read from
  // if_aoa_accessory_revdata2: the phone ended its transfer (a short packet) before the
  // buffer was full; the count says how much arrived.
  AOA_ERROR_SHORT_READ = -20,
};

using AoaHandle = std::shared_ptr<usb::DeviceHandle>;

struct AoaPhone {
  AoaHandle handle;            // phone in normal mode
  AoaHandle accessory_handle;  // phone in accessory mode
  std::vector<std::shared_ptr<usb::Device>> device_list;
  uint16_t aoa_version = 0;
  uint16_t vid = 0, pid = 0;
  uint16_t accessory_vid = 0, accessory_pid = 0;
  uint16_t aoa_protocol = 0;
  char manufacturer[AOA_STRING_SIZE] = {};
  char product[AOA_STRING_SIZE] = {};
  char serial[AOA_STRING_SIZE] = {};
};

struct AoaEndpoint {
  int address = -1;
  int max_packet_size = -1;
  int interface_index = -1;
};

struct AoaEndpointSet {
  AoaEndpoint accessory_in, accessory_out;
  AoaEndpoint adb_in, adb_out;
  AoaEndpoint audio_in;
};

extern "C" {

// --- discovery and mode switch ---
int if_usb_init(void);
int if_usb_exit(void);
// out: buffer for the first record, or nullptr. Returns the phone count, else the last
// failure code, or 0.
int if_usb_get_aoa_phone_list(AoaPhone* out);
// Copies all three records to out (an array of AOA_PHONE_MAX).
int if_usb_get_aoa_phone_list_by_busNumber(AoaPhone* out, int bus_number);
int if_usb_check_device(usb::DeviceHandle* handle, usb::DeviceDescriptor* out);
int if_usb_set_phone(uint16_t vid, uint16_t pid);
int if_usb_open_phone(int index);
int if_usb_close_phone(int index);
int if_usb_aoa_init(int index, int* function);
int if_usb_aoa_exit(void);
int if_aoa_usb_claim(int interface_number);
int if_aoa_usb_release(int interface_number);
int if_aoa_set_identify(int index, int string_index, const char* text);
int if_aoa_start_accessoryMode(int index);
int if_aoa_get_version(int index);
int if_aoa_set_config(void);
int if_aoa_set_audio_mode(int index);
int if_usb_reset_device(uint16_t vid, uint16_t pid);
int if_usb_reset_device_by_handle(usb::DeviceHandle* handle);

int aoa_get_version(usb::DeviceHandle* handle, uint16_t* version);
int aoa_set_identify(usb::DeviceHandle* handle, int string_index, const char* text);
int aoa_start_accessoryMode(usb::DeviceHandle* handle);
int aoa_set_config(usb::DeviceHandle* handle);
int aoa_set_audio_mode(usb::DeviceHandle* handle);

// State read by the layers above.
int if_usb_get_endpoints(AoaEndpointSet* out);
int if_usb_has_adb(void);
int if_usb_has_audio(void);
// The current accessory handle (nullptr when none is open).
AoaHandle if_usb_accessory_handle(void);

// --- bulk transfer on the accessory pair ---
int aoa_send_rawData(usb::DeviceHandle* handle, uint8_t endpoint, int max_packet_size,
                     const uint8_t* data, int size, int* count);
int aoa_extract_rawData(usb::DeviceHandle* handle, uint8_t endpoint, int max_packet_size,
                        uint8_t* buffer, int size, int* count);
int if_aoa_accessory_sendata(const uint8_t* data, int size, int* count);
int if_aoa_accessory_revdata(uint8_t* buffer, int size, int* count);
int if_aoa_accessory_sendata2(const uint8_t* data, int size, int* count, int timeout_limit);
int if_aoa_accessory_revdata2(uint8_t* buffer, int size, int* count, int timeout_limit);

}  // extern "C"

// --- HID devices over the accessory protocol ---
enum {
  AOA_REQ_REGISTER_HID = 54,
  AOA_REQ_UNREGISTER_HID = 55,
  AOA_REQ_SET_HID_REPORT_DESC = 56,
  AOA_REQ_SEND_HID_EVENT = 57,
  AOA_HID_TOUCH_ID = 0,  // ten-contact touch screen
  AOA_HID_KEYS_ID = 1,   // consumer control: Home, Back, Menu
  AOA_HID_CONTACTS = 10,
  AOA_HID_TOUCH_DESC_LEN = 577,
  AOA_HID_KEYS_DESC_LEN = 32,
  AOA_HID_TOUCH_REPORT_LEN = 60,
  AOA_HID_KEYS_REPORT_LEN = 1,
  AOA_HID_CONTACT_BLOCK_LEN = 57,  // one contact's part of the touch descriptor
  AOA_HID_X_RANGE_OFFSET = 47,     // X logical maximum of contact block 0 (+57 per block)
  AOA_HID_Y_RANGE_OFFSET = 58,     // Y logical maximum of contact block 0 (+57 per block)
  AOA_HID_MAX_REPORT_LEN = 1024,   // longest report if_aoa_send_hid_event accepts
};

extern "C" {
// Registers both HID devices on the phone behind handle and sends their descriptors, with
// the touch screen's X and Y ranges (high and low bytes) written at x_offset + 57k and
// y_offset + 57k. 0, or -1 after closing the handle.
int aoa_hid_device_init(usb::DeviceHandle* handle, int x_offset, int y_offset, int x_high,
                        int x_low, int y_high, int y_low);
// The same on the current accessory handle.
int if_aoa_hid_device_init(int x_offset, int y_offset, int x_high, int x_low, int y_high,
                           int y_low);
// One report for a registered device: the bytes moved, or a negative libusb error.
int if_aoa_send_hid_event(int hid_id, const uint8_t* report, int length);
int if_aoa_unregister_hid(int hid_id);
// Copies the touch screen's descriptor as last set up (length AOA_HID_TOUCH_DESC_LEN).
void aoa_hid_touch_descriptor(uint8_t* out);
}  // extern "C"

// The accessory handle when it carries an ADB interface (nullptr otherwise); its ADB
// endpoints are in if_usb_get_endpoints. C++ linkage: it returns a C++ type.
AoaHandle if_usb_adb_handle();

namespace aoa {
// True for a device already in accessory mode (vendor 0x18D1, an accessory product id).
bool is_accessory_pid(uint16_t vid, uint16_t pid);
}  // namespace aoa
