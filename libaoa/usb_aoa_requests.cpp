// The accessory protocol's control requests on the default control endpoint: get protocol,
// send identification string, start accessory mode, and selecting configuration 1.
// Each function catches everything, so nothing escapes to its C callers.
#include <cstring>

#include "libaoa/usb_aoa.h"
#include "libaoa/usb_aoa_log.h"
#include "libaoa/usb_aoa_state.h"

namespace {

constexpr uint8_t kVendorIn = 0xC0;
constexpr uint8_t kVendorOut = 0x40;
constexpr unsigned kGetProtocolTimeoutMs = 1000;
constexpr int kStringIndexMax = 5;

}  // namespace

extern "C" {

int aoa_get_version(usb::DeviceHandle* handle, uint16_t* version) {
  if (handle == nullptr) {
    AOA_ERR("aoa_get_version : (handle == NULL)\n");
    return AOA_ERROR_GENERAL;
  }
  try {
    uint8_t answer[2] = {};
    int r = handle->control_transfer(kVendorIn, AOA_REQ_GET_PROTOCOL, 0, 0, answer, sizeof answer,
                                     kGetProtocolTimeoutMs);
    if (r == 2 && version != nullptr) {
      *version = static_cast<uint16_t>(answer[0] | (answer[1] << 8));
    }
    return r;
  } catch (...) {
    return usb::kErrorOther;
  }
}

int aoa_set_identify(usb::DeviceHandle* handle, int string_index, const char* text) {
  if (string_index < 0 || string_index > kStringIndexMax) {
    AOA_ERR("Wrong ID %d,ID range is 0-5 \n", string_index);
    return AOA_ERROR_GENERAL;
  }
  if (handle == nullptr || text == nullptr) return AOA_ERROR_GENERAL;
  try {
    // The string goes without its terminating zero, cut to the 255 characters a
    // configuration value can hold.
    uint8_t bytes[AOA_STRING_SIZE] = {};
    const size_t length = strnlen(text, AOA_STRING_SIZE - 1);
    std::memcpy(bytes, text, length);
    int r = handle->control_transfer(kVendorOut, AOA_REQ_SEND_STRING, 0,
                                     static_cast<uint16_t>(string_index), bytes,
                                     static_cast<uint16_t>(length), AOA_CONTROL_TIMEOUT_MS);
    if (r < 0) AOA_DBG("send string %d ret = %d\n", string_index, r);
  } catch (...) {
  }
  return 0;  // the switch goes on; a phone that missed a string shows it by not switching
}

int aoa_start_accessoryMode(usb::DeviceHandle* handle) {
  if (handle == nullptr) return AOA_ERROR_GENERAL;
  int r = usb::kErrorOther;
  try {
    r = handle->control_transfer(kVendorOut, AOA_REQ_START, 0, 0, nullptr, 0,
                                 AOA_CONTROL_TIMEOUT_MS);
  } catch (...) {
  }
  if (r != 0) AOA_ERR("accessory mode ret %d\n", r);
  return r;
}

// Selects configuration 1 unless it is already active: a host refuses to change the
// configuration while an interface is claimed (kErrorBusy), and setting the active one again
// would reset the device's interfaces, so this runs before any claim and only when needed.
int aoa_set_config(usb::DeviceHandle* handle) {
  if (handle == nullptr) return AOA_ERROR_GENERAL;
  try {
    int config = 0;
    int r = handle->get_configuration(config);
    if (r != usb::kSuccess) {
      AOA_ERR("get configuration failed: %d\n", r);
      return r;
    }
    if (config == 1) return 0;
    r = handle->set_configuration(1);
    if (r != usb::kSuccess) {
      AOA_ERR("set configuration 1 (active %d) failed: %d\n", config, r);
      return r;
    }
    AOA_INFO("Set configuration to 1 (was %d)\n", config);
    return 0;
  } catch (...) {
    return usb::kErrorOther;
  }
}

int if_aoa_set_config(void) {
  try {
    AoaHandle handle = aoa::layer().view().accessory;
    if (!handle) return AOA_ERROR_GENERAL;
    return aoa_set_config(handle.get());
  } catch (...) {
    return AOA_ERROR_GENERAL;
  }
}

}  // extern "C"
