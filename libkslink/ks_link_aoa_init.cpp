// Preparing a phone before the accessory switch: open it for ADB, authenticate, choose
// and install or update the companion app, then stop ADB and close the phone so that the
// switch can send the chosen identification strings.
#include "libaoa/usb_aoa.h"
#include "libaoa/usb_aoa_adb.h"
#include "libkslink/ks_link.h"
#include "libkslink/ks_link_log.h"
#include "libkslink/ks_link_prepare.h"
#include "libkslink/ks_link_prepare_util.h"
#include "libkslink/ks_link_session.h"

namespace {

// KSLINK_ERROR_USB and other results without a case of their own become KSLINK_EXIT_FAILURE. A
// return of 0 means there is no end to report.
int exit_type_for(int result) {
  switch (result) {
    case 0:
      return 0;
    case KSLINK_ERROR_CODE_NO_ADB:
      return KSLINK_EXIT_NO_ADB;
    case KSLINK_ERROR_CODE_OLDER_SDK:
      return KSLINK_EXIT_NONSUPPORT;
    case KSLINK_ERROR_CODE_WATCHDOG_DOWN:
      return KSLINK_EXIT_APP_TIMEOUT;
    default:
      return KSLINK_EXIT_FAILURE;
  }
}

}  // namespace

int kl_prepare_companion_app(void) {
  {
    kslink::prep::StepTimer t("kslink kl_choose_accessory_apk");
    // A single section leaves nothing to choose, since reading the default has already selected
    // it. With more, the list fetched here is released inside kl_choose_accessory_apk, so no free
    // follows.
    if (kl_read_default_section() > 1) {
      kl_get_packages_lists(0);
      kl_choose_accessory_apk();
    }
  }
  kslink::prep::StepTimer t("kslink kl_prepare_kslink_apk");
  const int ret = kl_prepare_kslink_apk();
  if (ret != 0) KL_LOG_E("kl_prepare_kslink_apk fail.\n");
  return ret;
}

// The earlier provisioning is joined before the resets, so it cannot write into the new session's
// state. A phone already in accessory mode returns 0 with fresh state and no ADB work.
int kl_aoa_init(int vid, int pid, int audio) {
  kslink::prep::StepTimer whole("kslink prepare");
  kl_stop_adb_thread();  // a provisioning of an earlier session is over
  kl_session_reset();
  kl_provision_reset();
  kl_set_phone_ids(vid, pid);
  kslink::session().use_audio = audio;
  if (aoa::is_accessory_pid(static_cast<uint16_t>(vid), static_cast<uint16_t>(pid))) {
    KL_LOG_I("the phone is in accessory mode already: nothing to prepare\n");
    return 0;
  }

  int ret = kl_aoa_get_device_info(vid, pid) < 0 ? KSLINK_ERROR_USB : 0;
  // The index stays -1 when the device lookup failed, which also skips the close at the end.
  const int index =
      ret == 0 ? if_usb_set_phone(static_cast<uint16_t>(vid), static_cast<uint16_t>(pid)) : -1;
  if (ret == 0) {
    ret = if_usb_open_phone_with_adb(index);
    if (ret < 0) {
      KL_LOG_E("usb open phone error!ret = %d\n", ret);
    } else {
      ret = 0;
    }
  }
  if (ret == 0) {
    {
      kslink::prep::StepTimer t("kslink if_adb_start_server");
      ret = if_adb_start_server();
    }
    if (ret != 0) {
      KL_LOG_E("adb start server error!ret = %d\n", ret);
    } else {
      ret = kl_prepare_companion_app();
      // ADB is stopped even when the app could not be prepared, and before the phone is closed. A
      // failure here is logged and leaves ret as it was.
      if (if_adb_kill_server() != 0) KL_LOG_E("adb kill server error!\n");
    }
  }
  if (index >= 0 && if_usb_close_phone(index) != 0) KL_LOG_E("usb close phone error!\n");
  if (const int exit = exit_type_for(ret); exit != 0) kl_clear_source(exit);
  return ret;
}
