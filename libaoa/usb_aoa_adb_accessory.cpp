/*
 * Puts the ADB transport on the accessory's own USB handle: opening checks that both ADB endpoints
 * exist, claims their interface and passes the endpoints on. The claimed handle and number are
 * kept under a mutex so that closing can release exactly what was claimed.
 */
#include "libaoa/usb_aoa_adb_accessory.h"

#include <mutex>

#include "libaoa/usb_aoa.h"
#include "libaoa/usb_aoa_adb.h"
#include "libaoa/usb_aoa_adb_log.h"

namespace {

std::mutex g_mutex;  // guards g_claimed
// The handle and interface claimed by if_usb_accessory_adb_open.
struct Claimed {
  AoaHandle handle;
  int number = -1;
} g_claimed;

}  // namespace

int if_usb_accessory_adb_open(void) {
  AoaHandle handle = if_usb_adb_handle();
  AoaEndpointSet endpoints;
  if (!handle || if_usb_get_endpoints(&endpoints) != 0 || endpoints.adb_in.address < 0 ||
      endpoints.adb_out.address < 0) {
    XADB_ERR("the accessory has no ADB interface\n");
    return KSLINK_ERROR_NO_ADB;
  }
  const int number = endpoints.adb_in.interface_index;
  const int r = handle->claim_interface(number);
  if (r == usb::kErrorNoDevice) {
    XADB_ERR("claim of the accessory's ADB interface %d: no device\n", number);
    return KSLINK_ERROR_USB;
  }
  // Only a vanished device ends the open here; after another claim error the endpoints are still
  // handed over.
  if (r != usb::kSuccess) XADB_WARN("claim of the accessory's ADB interface %d: %d\n", number, r);
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_claimed = {handle, number};
  }
  aoa_adb_set_args(handle, endpoints.adb_in.address, endpoints.adb_in.max_packet_size, number,
                   endpoints.adb_out.address, endpoints.adb_out.max_packet_size, number);
  return 1;
}

int if_usb_accessory_adb_close(void) {
  Claimed claimed;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Taken and cleared under the lock, so a second close finds number -1 and releases nothing.
    claimed = std::move(g_claimed);
    g_claimed = {};
  }
  if (claimed.handle && claimed.number >= 0) claimed.handle->release_interface(claimed.number);
  return 0;
}
