// The head unit's side of the upgrade channel: the channel's events acted on in the link
// session, the phone's upgrade requests and package data passed to the channel.
#include <cstdlib>
#include <cstring>

#include "frontend/hu/hu_log.h"
#include "frontend/hu/hu_state.h"
#include "libkslink/ks_link.h"
#include "upgrade/src/kslink_upg.h"

namespace hu {
namespace {

// Returns 0 for the three events handled here. Any other number gives -1, but only one outside 1
// to 20 is logged: an unhandled event within the range is refused silently.
int kl_upg_upgrade_event_callback_func_hu(int event, int value) {
  if (event < 1 || event > 20) {
    KLUPG_LOG_E("kl_upg_upgrade_event_callback_func error, upg_event = %d!\n", event);
    return -1;
  }
  switch (event) {
    case UPG_EVENT_TYPE_TRANSFER_PACKAGE_BEGIN:
      kl_pause_for_upgrade(value);
      return 0;
    case UPG_EVENT_TYPE_PACKAGE_DATA_STORED:
      kl_send_upgrade_pkg_rsp(value);
      return 0;
    case UPG_EVENT_TYPE_HU_EXIT_BEGIN:
      KslinkUpgHUExitEnd(UPG_CHARACTER_HU, 0);
      clear_source_cbk(0);
      return 0;
    default:
      return -1;
  }
}

void kl_upg_set_callbackfuncs_hu(KslinkUpgCallbackFuncs* funcs) {
  // Zeroed first because the caller's struct is an uninitialised local: handlers not set below are
  // null instead of stray pointers.
  std::memset(funcs, 0, sizeof *funcs);
  funcs->HandleUpgradeEvent = kl_upg_upgrade_event_callback_func_hu;
}

}  // namespace

int kl_upg_init_hu(int character) {
  KLUPG_LOG_I("enter kl_upg_init!\n");
  KslinkUpgCallbackFuncs funcs;
  kl_upg_set_callbackfuncs_hu(&funcs);
  if (const int ret = KslinkUpgInitialize(character, &funcs); ret != 0) {
    KLUPG_LOG_E("KslinkUpgInitialize error, ret = %d!\n", ret);
    return -1;
  }
  KLUPG_LOG_I("exit kl_upg_init!\n");
  return 0;
}

void upgrade_request_cbk(int type, void* values, int length) {
  // The cast keeps the comparison signed; against a plain sizeof, a length of -1 would convert to
  // a huge value and pass.
  if (type < 1 || type > 3 || values == nullptr || length < static_cast<int>(sizeof(int))) return;
  int value = 0;
  // Copied bytewise, as values need not be aligned for an int; bytes after the first int are
  // ignored.
  std::memcpy(&value, values, sizeof value);
  switch (value) {
    case 1:
      // Value 1 counts only with type 1, while 2 and 5 act for types 1 to 3 alike.
      if (type == 1) KslinkUpgKLUpgStarted(UPG_CHARACTER_HU, 0);
      break;
    case 2:
      KslinkUpgTransferPkgEnd(UPG_CHARACTER_HU, 0);
      break;
    case 5:
      kl_pause_stream();
      break;
    default:
      break;
  }
}

void* malloc_upgrade_msg(int length) {
  // Zero or negative lengths get one byte, so null can only mean that the allocation failed.
  return std::malloc(length > 0 ? static_cast<size_t>(length) : 1);
}

// Takes ownership of data, which must come from malloc: it is freed on every path, even when empty
// or refused by the channel.
void recv_upgrade_msg(void* data, int length) {
  KLUPG_LOG_I("recv_upgrade_msg called !!!\n");
  if (data != nullptr && length > 0) {
    if (KslinkUpgPkgDataRecved(UPG_CHARACTER_HU, data, length) != 0) {
      KLUPG_LOG_E("upgrade data of %d bytes not passed on\n", length);
    }
  }
  std::free(data);
}

}  // namespace hu
