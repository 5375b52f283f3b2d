// HID devices declared to the phone through the accessory protocol: a ten-contact touch
// screen (HID id 0) and a three-key consumer control (HID id 1). Registration, report
// descriptors and input reports are vendor control requests on the accessory handle.
// Every request is bounded by AOA_CONTROL_TIMEOUT_MS, so a phone that never answers
// cannot hold the caller.
#include <array>
#include <cstring>
#include <mutex>

#include "libaoa/usb_aoa.h"
#include "libaoa/usb_aoa_state.h"
#include "libkslink_utils/src/kslink_util_log.h"

#define HID_LOG(level, ...) KSLINK_LOG_AT(level, "hid", __VA_ARGS__)
#define HID_ERR(...) HID_LOG(KSLINK_LOG_LEVEL_ERROR, __VA_ARGS__)
#define HID_DBG(...) HID_LOG(KSLINK_LOG_LEVEL_DEBUG, __VA_ARGS__)

namespace {

constexpr uint8_t kVendorOut = 0x40;

using TouchDescriptor = std::array<uint8_t, AOA_HID_TOUCH_DESC_LEN>;

// One contact's collection: tip switch and in-range bits, six padding bits, the contact
// identifier, then X and Y as 16-bit values whose logical maximum is set per screen.
constexpr std::array<uint8_t, AOA_HID_CONTACT_BLOCK_LEN> kContactBlock = {
    0x05, 0x0D,        // Usage Page (Digitizer); block 0 has Usage (Finger) here
    0xA1, 0x02,        // Collection (Logical)
    0x09, 0x42,        // Usage (Tip Switch)
    0x15, 0x00,        // Logical Minimum (0)
    0x25, 0x01,        // Logical Maximum (1)
    0x75, 0x01,        // Report Size (1)
    0x95, 0x01,        // Report Count (1)
    0x81, 0x02,        // Input (Data, Variable, Absolute)
    0x09, 0x32,        // Usage (In Range)
    0x81, 0x02,        // Input (Data, Variable, Absolute)
    0x95, 0x06,        // Report Count (6)
    0x81, 0x03,        // Input (Constant): padding
    0x09, 0x51,        // Usage (Contact Identifier)
    0x15, 0x00,        // Logical Minimum (0)
    0x25, 0xFF,        // Logical Maximum (255)
    0x75, 0x08,        // Report Size (8)
    0x95, 0x01,        // Report Count (1)
    0x81, 0x02,        // Input (Data, Variable, Absolute)
    0x05, 0x01,        // Usage Page (Generic Desktop)
    0x15, 0x00,        // Logical Minimum (0)
    0x26, 0xFF, 0x0F,  // Logical Maximum (4095): the X range
    0x75, 0x10,        // Report Size (16)
    0x09, 0x30,        // Usage (X)
    0x81, 0x02,        // Input (Data, Variable, Absolute)
    0x09, 0x31,        // Usage (Y)
    0x26, 0xFF, 0x0F,  // Logical Maximum (4095): the Y range
    0x81, 0x02,        // Input (Data, Variable, Absolute)
    0xC0,              // End Collection
};

constexpr std::array<uint8_t, 6> kTouchHead = {
    0x05, 0x0D,  // Usage Page (Digitizer)
    0x09, 0x04,  // Usage (Touch Screen)
    0xA1, 0x01,  // Collection (Application)
};

constexpr TouchDescriptor make_touch_descriptor() {
  TouchDescriptor d{};
  size_t at = 0;
  for (uint8_t b : kTouchHead) d[at++] = b;
  for (int k = 0; k < AOA_HID_CONTACTS; ++k) {
    const size_t start = at;
    for (uint8_t b : kContactBlock) d[at++] = b;
    if (k == 0) {
      d[start] = 0x09;  // Usage (Finger)
      d[start + 1] = 0x22;
    }
  }
  d[at++] = 0xC0;  // End Collection
  return d;
}

constexpr std::array<uint8_t, AOA_HID_KEYS_DESC_LEN> kKeysDescriptor = {
    0x05, 0x0C,        // Usage Page (Consumer)
    0x09, 0x01,        // Usage (Consumer Control)
    0xA1, 0x01,        // Collection (Application)
    0x0A, 0x23, 0x02,  // Usage (AC Home)
    0x0A, 0x24, 0x02,  // Usage (AC Back)
    0x0A, 0x40, 0x00,  // Usage (Menu)
    0x15, 0x00,        // Logical Minimum (0)
    0x25, 0x01,        // Logical Maximum (1)
    0x75, 0x01,        // Report Size (1)
    0x95, 0x03,        // Report Count (3)
    0x81, 0x02,        // Input (Data, Variable, Absolute)
    0x75, 0x05,        // Report Size (5)
    0x95, 0x01,        // Report Count (1)
    0x81, 0x03,        // Input (Constant)
    0xC0,              // End Collection
};

// The process's copy of the touch descriptor: each set-up writes its screen's ranges into
// it, and they stay until the next set-up.
struct TouchDescriptorCopy {
  std::mutex mu;  // guards bytes
  TouchDescriptor bytes = make_touch_descriptor();
};

TouchDescriptorCopy& touch_copy() {
  static TouchDescriptorCopy copy;
  return copy;
}

int vendor_out(usb::DeviceHandle& handle, uint8_t request, uint16_t value, uint16_t index,
               const uint8_t* data, uint16_t length) {
  try {
    return handle.control_transfer(kVendorOut, request, value, index, const_cast<uint8_t*>(data),
                                   length, AOA_CONTROL_TIMEOUT_MS);
  } catch (...) {
    return usb::kErrorOther;
  }
}

// Both 16-bit values of every contact block: first at offset + 57k, low byte first.
bool offsets_fit(int x_offset, int y_offset) {
  const int last = (AOA_HID_CONTACTS - 1) * AOA_HID_CONTACT_BLOCK_LEN + 1;
  auto fits = [&](int offset) { return offset >= 0 && offset + last < AOA_HID_TOUCH_DESC_LEN; };
  return fits(x_offset) && fits(y_offset);
}

void close_handle(usb::DeviceHandle& handle) {
  try {
    handle.close();
  } catch (...) {
  }
}

}  // namespace

extern "C" {

int aoa_hid_device_init(usb::DeviceHandle* handle, int x_offset, int y_offset, int x_high,
                        int x_low, int y_high, int y_low) {
  if (handle == nullptr) {
    HID_ERR("aoa_hid_device_init aoa_handle is NULL\n");
    return -1;
  }
  if (!offsets_fit(x_offset, y_offset)) {
    HID_ERR("aoa_hid_device_init offsets %d, %d outside the descriptor\n", x_offset, y_offset);
    return -1;
  }
  try {
    usb::DeviceDescriptor desc;
    std::shared_ptr<usb::Device> device = handle->device();
    const int d = device ? device->get_device_descriptor(desc) : usb::kErrorNoDevice;
    if (d != usb::kSuccess) {
      HID_ERR("aoa_hid_get_device_descriptor ret = %d\n", d);
      return -1;
    }

    int r0 = vendor_out(*handle, AOA_REQ_REGISTER_HID, AOA_HID_TOUCH_ID, AOA_HID_TOUCH_DESC_LEN,
                        nullptr, 0);
    int r1 = vendor_out(*handle, AOA_REQ_REGISTER_HID, AOA_HID_KEYS_ID, AOA_HID_KEYS_DESC_LEN,
                        nullptr, 0);
    HID_DBG("---------ret=%d,ret1=%d-----------\n", r0, r1);
    if (r0 < 0 || r1 < 0) {
      HID_ERR("----------54--error------------\n");
      close_handle(*handle);
      return -1;
    }

    TouchDescriptor touch;
    {
      TouchDescriptorCopy& copy = touch_copy();
      std::lock_guard lock(copy.mu);
      for (int k = 0; k < AOA_HID_CONTACTS; ++k) {
        const size_t x = static_cast<size_t>(x_offset + AOA_HID_CONTACT_BLOCK_LEN * k);
        const size_t y = static_cast<size_t>(y_offset + AOA_HID_CONTACT_BLOCK_LEN * k);
        copy.bytes[x] = static_cast<uint8_t>(x_low);
        copy.bytes[x + 1] = static_cast<uint8_t>(x_high);
        copy.bytes[y] = static_cast<uint8_t>(y_low);
        copy.bytes[y + 1] = static_cast<uint8_t>(y_high);
      }
      touch = copy.bytes;
    }
    r0 = vendor_out(*handle, AOA_REQ_SET_HID_REPORT_DESC, AOA_HID_TOUCH_ID, 0, touch.data(),
                    AOA_HID_TOUCH_DESC_LEN);
    r1 = vendor_out(*handle, AOA_REQ_SET_HID_REPORT_DESC, AOA_HID_KEYS_ID, 0,
                    kKeysDescriptor.data(), AOA_HID_KEYS_DESC_LEN);
    HID_DBG("---------ret=%d,ret1=%d-----------\n", r0, r1);
    // A descriptor that arrived in part would describe a different device: only whole
    // transfers count.
    if (r0 != AOA_HID_TOUCH_DESC_LEN || r1 != AOA_HID_KEYS_DESC_LEN) {
      HID_ERR("set HID report descriptor failed: %d, %d\n", r0, r1);
      close_handle(*handle);
      return -1;
    }
    return 0;
  } catch (...) {
    return -1;
  }
}

int if_aoa_hid_device_init(int x_offset, int y_offset, int x_high, int x_low, int y_high,
                           int y_low) {
  return aoa::no_throw(-1, [&] {
    AoaHandle handle = aoa::layer().view().accessory;
    return aoa_hid_device_init(handle.get(), x_offset, y_offset, x_high, x_low, y_high, y_low);
  });
}

int if_aoa_send_hid_event(int hid_id, const uint8_t* report, int length) {
  if (report == nullptr || length <= 0 || length > AOA_HID_MAX_REPORT_LEN || hid_id < 0 ||
      hid_id > 0xFFFF) {
    return usb::kErrorInvalidParam;
  }
  return aoa::no_throw(usb::kErrorOther, [&] {
    AoaHandle handle = aoa::layer().view().accessory;
    if (!handle) return static_cast<int>(usb::kErrorNoDevice);
    return vendor_out(*handle, AOA_REQ_SEND_HID_EVENT, static_cast<uint16_t>(hid_id), 0, report,
                      static_cast<uint16_t>(length));
  });
}

int if_aoa_unregister_hid(int hid_id) {
  if (hid_id < 0 || hid_id > 0xFFFF) return usb::kErrorInvalidParam;
  return aoa::no_throw(usb::kErrorOther, [&] {
    AoaHandle handle = aoa::layer().view().accessory;
    if (!handle) return static_cast<int>(usb::kErrorNoDevice);
    const int r =
        vendor_out(*handle, AOA_REQ_UNREGISTER_HID, static_cast<uint16_t>(hid_id), 0, nullptr, 0);
    if (r < 0) HID_ERR("unregister HID %d ret = %d\n", hid_id, r);
    return r;
  });
}

void aoa_hid_touch_descriptor(uint8_t* out) {
  if (out == nullptr) return;
  TouchDescriptorCopy& copy = touch_copy();
  std::lock_guard lock(copy.mu);
  std::memcpy(out, copy.bytes.data(), copy.bytes.size());
}

}  // extern "C"
