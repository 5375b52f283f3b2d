// The link layer's part of the accessory switch: find the wanted phone, send the
// identification strings and the start request, and open the accessory when it is back.
#include <atomic>
#include <cstdlib>
#include <memory>

#include "libaoa/usb_aoa.h"
#include "libkslink/ks_link.h"
#include "libkslink/ks_link_log.h"
#include "libkslink/ks_link_session.h"
#include "libkslink_utils/src/kslink_util_cfg.h"

namespace {

// Looks a phone up in the USB phone table, selects it, and opens it just long enough to send the
// switch requests. A phone already in accessory mode is selected but gets no requests. Opening the
// accessory afterwards is a separate call, which retries and then publishes its result in the
// shared session's aoa_function and aoa_ready. The config section for the identification strings
// lives in that session too, so a new section must be set before the switch to have an effect on
// it.
constexpr int kAoaInitRetries = 10;
constexpr int kAoaInitPauseMs = 50;
constexpr int kIdentifyCount = 6;

struct IdentifyKey {
  const char* key;
  const char* default_value;
};

// Index order of the identification strings: manufacturer, model, description, version,
// URI, serial number.
constexpr IdentifyKey kIdentifyKeys[kIdentifyCount] = {
    {"manufacturer_name", "Brevant, Inc."},
    {"model_name", "KSLINK"},
    {"description", "KSLINK SDK"},
    {"version", "1.0"},
    {"uri", "https://brevant.example/kslink"},
    {"serial_number", "201407101125213"},
};

// The accessory protocol version of the phone that kl_aoa_get_device_info matched last.
// The phone table is cleared when the phone is chosen, so its entry no longer holds it.
std::atomic<int> g_matched_version{0};

// Owns the path string from kslink_cfg_path() and frees it at the end of the scope. Copying is
// deleted because two owners would free the same pointer twice.
struct CfgPath {
  CfgPath() : path(kslink_cfg_path()) {}
  ~CfgPath() { std::free(path); }
  CfgPath(const CfgPath&) = delete;
  CfgPath& operator=(const CfgPath&) = delete;
  char* path;
};

}  // namespace

// Returns 0 for a vid/pid match, 1 when an accessory entry comes first in the table, -2 when
// neither is found and -1 when the listing fails. Table order decides: an accessory listed ahead
// of the wanted phone ends the search with 1.
int kl_aoa_get_device_info(int vid, int pid) {
  auto phones = std::make_unique<AoaPhone[]>(AOA_PHONE_MAX);
  int count = if_usb_get_aoa_phone_list(&phones[0]);
  if (count < 0) {
    KL_LOG_E("get aoa phone list failed, ret = %d\n", count);
    return -1;
  }
  if (count == 0) {
    KL_LOG_W("kl_aoa_get_device_info no device\n");
    return -2;
  }
  for (int i = 0; i < AOA_PHONE_MAX; ++i) {
    const AoaPhone& phone = phones[i];
    if (phone.vid == vid && phone.pid == pid) {
      g_matched_version = phone.aoa_version;
      return 0;
    }
    if (aoa::is_accessory_pid(phone.vid, phone.pid)) {
      KL_LOG_I("already change to AOA \n");
      return 1;
    }
  }
  KL_LOG_W("kl_aoa_get_device_info device mismatched! \n");
  return -2;
}

// Returns 0 once the start request went out, 1 when the phone is already an accessory, otherwise
// an error. On 0 and 1 the caller's index has been filled in, if it passed a pointer.
int kl_accessery_mode_init(int* index, int vid, int pid, int use_audio) {
  int found = kl_aoa_get_device_info(vid, pid);
  if (found == -1 || found == -2) return -1;
  int idx = if_usb_set_phone(static_cast<uint16_t>(vid), static_cast<uint16_t>(pid));
  if (index != nullptr) *index = idx;
  if (found == 1) return 1;

  int ret = if_usb_open_phone(idx);
  if (ret != 0) {
    if_usb_close_phone(idx);
    KL_LOG_E("if_usb_open_phone ret=%d\n", ret);
    return ret;
  }
  ret = accessory_mode_init(idx, use_audio);
  int close_ret = if_usb_close_phone(idx);
  KL_LOG_I("accessory mode init ret=%d\n", ret);
  if (close_ret != 0) KL_LOG_E("if_usb_close_phone ret=%d\n", close_ret);
  return ret;
}

int accessory_mode_init(int index, int use_audio) {
  // The table's version may already be gone here, so a value of 0 or less falls back to the one
  // saved at matching. It is used for the log line only.
  const int table_version = if_aoa_get_version(index);
  KL_LOG_I("AOA Version=%d \n", table_version > 0 ? table_version : g_matched_version.load());
  // Audio has to be requested before the accessory start. A failure is only logged, so the switch
  // goes on without it.
  if (use_audio) {
    int ret = if_aoa_set_audio_mode(index);
    if (ret != 0) KL_LOG_E("if_aoa_set_audio_mode!ret = %d\n", ret);
  }

  char strings[kIdentifyCount][AOA_STRING_SIZE] = {};
  {
    CfgPath cfg;
    kslink::LinkSession& s = kslink::session();
    // Held across all six reads, because c_str() would dangle if kl_set_identify_section replaced
    // the string meanwhile.
    std::lock_guard<std::mutex> lock(s.identify_mutex);
    for (int i = 0; i < kIdentifyCount; ++i) {
      kslink_cfg_read_string(s.identify_section.c_str(), kIdentifyKeys[i].key, strings[i],
                             AOA_STRING_SIZE, kIdentifyKeys[i].default_value, cfg.path);
    }
  }
  for (int i = 0; i < kIdentifyCount; ++i) if_aoa_set_identify(index, i, strings[i]);

  int ret = if_aoa_start_accessoryMode(index);
  if (ret != 0) {
    KL_LOG_E("if_aoa_start_accessoryMode!ret = %d\n", ret);
    return KSLINK_ERROR_USB;
  }
  return 0;
}

int kl_usb_aoa_init(int index) {
  int function = 0;
  int ret = if_usb_aoa_init(index, &function);
  // The pause comes before each retry, so a success is not followed by a useless wait.
  for (int retries = 0; ret != 0 && retries < kAoaInitRetries; ++retries) {
    platform::sleep_ms(kAoaInitPauseMs);
    ret = if_usb_aoa_init(index, &function);
    KL_LOG_W("if_usb_aoa_init ret = %d, aoa function=%x\n", ret, function);
  }
  if (ret != 0) {
    KL_LOG_E("if_usb_aoa_init error: ret = %d\n", ret);
    return KSLINK_ERROR_USB;
  }
  KL_LOG_I("aoa function=%x\n", function);
  kslink::LinkSession& s = kslink::session();
  if (function == 1 || function == 3) {
    s.aoa_function = 1;
  } else if (function == 5 || function == 7) {
    s.aoa_function = 2;
  } else {
    KL_LOG_E("KSLINK_AOA_NONSUPPORT\n");
    return KSLINK_AOA_NONSUPPORT;
  }
  // Set last, so a thread that sees aoa_ready also finds aoa_function filled in. An unsupported
  // function returns earlier and leaves both flags as they were.
  s.aoa_ready = 1;
  return 0;
}

int kl_get_device_num(void) {
  int count = if_usb_get_aoa_phone_list(nullptr);
  if (count < 0) {
    KL_LOG_E("libusb_get_device_list failed!\n");
    return -1;
  }
  return count;
}

int kl_usb_init(void) { return if_usb_init(); }
int kl_usb_exit(void) { return if_usb_exit(); }
int kl_usb_open_phone(int index) { return if_usb_open_phone(index); }
int kl_usb_close_phone(int index) { return if_usb_close_phone(index); }
int kl_usb_get_aoa_phone_list(AoaPhone* out) { return if_usb_get_aoa_phone_list(out); }
int kl_usb_get_aoa_phone_list_by_busNumber(AoaPhone* out, int bus_number) {
  return if_usb_get_aoa_phone_list_by_busNumber(out, bus_number);
}

void kl_set_identify_section(const char* section) {
  // A null or empty name is ignored and the current section stays in use. A valid one is copied,
  // so the caller keeps ownership of its buffer.
  if (section == nullptr || *section == '\0') return;
  kslink::LinkSession& s = kslink::session();
  std::lock_guard<std::mutex> lock(s.identify_mutex);
  s.identify_section = section;
}
