// Control messages (type 0): the two handler tables, the app-status request that makes
// the link connected, and the version request it answers with.
#include <array>
#include <cstdlib>
#include <cstring>

#include "libaoa/usb_aoa.h"
#include "libkslink/buffer.h"
#include "libkslink/ks_link.h"
#include "libkslink/ks_link_log.h"
#include "libkslink/ks_link_state.h"
#include "libkslink_utils/src/kslink_util_cfg.h"

namespace kslink {
namespace {

constexpr int kCommandCount = 18;
constexpr int kVersionSendLimit = 10;
constexpr uint32_t kCmdAppStatus = 1;
constexpr uint32_t kCmdVersion = 3;

using Handler = int (*)(const uint8_t* block, int size);

// A command accepted with no effect.
int kl_process_noeffect(const uint8_t*, int) { return 0; }

int kl_process_appstatus_req(const uint8_t* block, int /*size*/) {
  if (block == nullptr) {
    KL_MSG_LOG_E("app status req data is NULL\n");
    return -1;
  }
  const uint32_t cmd = kl_get_word(block, MSG_OFFSET_WORD68);
  const uint32_t value = kl_get_be32(block, MSG_OFFSET_VALUE);
  if (cmd != kCmdAppStatus) {
    KL_MSG_LOG_E("app status req cmd is %u, error!\n", cmd);
    return -1;
  }
  if (value < 1 || value > 8) {
    KL_MSG_LOG_E("app status req value is %u, error!\n", value);
    return -1;
  }
  KL_MSG_LOG_I("app status req cmd is %u, value is %u.\n", cmd, value);
  LinkSession& s = session();
  switch (value) {
    case 1: {
      if (s.heartbeat_mode.load() != 0) break;
      const auto capture_mode = static_cast<int>(kl_get_be32(block, 80));
      s.capture_mode = capture_mode;
      if (capture_mode == 1) {
        // The helper programs are copied on the phone by the provisioning path.
        KL_MSG_LOG_W("adb copy request not available, capture mode 1\n");
      } else {
        kl_send_version_req();
      }
      KL_MSG_LOG_I("apk start ok.\n");
      s.heartbeat_mode = 1;
      s.heartbeat_req.set();
      if (s.running.load() && s.connect_status.load() != KSLINK_STATUS_CONNECTED) {
        s.connect_status = KSLINK_STATUS_CONNECTED;
        call_cbk(s.callbacks.connect_status, KSLINK_STATUS_CONNECTED, 0);
      }
      break;
    }
    case 3:
    case 4:
    case 8: {
      int kind_value = value == 8 ? 5 : static_cast<int>(value);
      call_cbk(s.callbacks.upgrade_req, 2, static_cast<void*>(&kind_value),
               static_cast<int>(sizeof kind_value));
      break;
    }
    default:
      break;
  }
  return 0;
}

int kl_process_version_rsp(const uint8_t* block, int /*size*/) {
  if (block == nullptr) {
    KL_MSG_LOG_E("app version rsp data is NULL\n");
    return KSLINK_ERROR_CODE_APP_GONE;
  }
  const uint32_t cmd = kl_get_word(block, MSG_OFFSET_WORD68);
  if (cmd != kCmdVersion) {
    KL_MSG_LOG_E("app version rsp cmd is %u, error!\n", cmd);
    return KSLINK_ERROR_CODE_APP_GONE;
  }
  return 0;
}

// Answers to the head unit's requests (subtype 1), by command 1..18; empty slots refuse.
constexpr std::array<Handler, kCommandCount + 1> kHuRequestAnswers = {
    nullptr,
    kl_process_noeffect,     // 1 app status
    kl_process_noeffect,     // 2 Bluetooth address
    kl_process_version_rsp,  // 3 version
    nullptr,                 // 4 lock screen
    nullptr,                 // 5 land mode
    kl_process_noeffect,     // 6 reset capture
    kl_process_noeffect,     // 7 drive mode
    kl_process_noeffect,     // 8
    kl_process_noeffect,     // 9
    nullptr,                 // 10 heartbeat
    nullptr,                 // 11 head-unit exit
    nullptr,                 // 12 play status
    nullptr,                 // 13 link upgrade
    nullptr,                 // 14 start app
    nullptr,                 // 15 source switch
    nullptr,                 // 16 screen-capture support
    nullptr,                 // 17
    nullptr,                 // 18 ADB copy
};

// The app's own requests (subtype 2).
constexpr std::array<Handler, kCommandCount + 1> kAppRequests = {
    nullptr,
    kl_process_appstatus_req,  // 1 app status
    kl_process_noeffect,       // 2 Bluetooth address
    kl_process_noeffect,       // 3 version
    nullptr,                   // 4 lock screen
    kl_process_noeffect,       // 5 land mode
    kl_process_noeffect,       // 6 reset capture
    kl_process_noeffect,       // 7 drive mode
    kl_process_noeffect,       // 8
    kl_process_noeffect,       // 9
    nullptr,                   // 10 heartbeat
    nullptr,                   // 11 head-unit exit
    nullptr,                   // 12 play status
    nullptr,                   // 13 link upgrade
    nullptr,                   // 14 start app
    nullptr,                   // 15 source switch
    nullptr,                   // 16 screen-capture support
    nullptr,                   // 17
    nullptr,                   // 18 ADB copy
};

}  // namespace

int start_link_services() { return 0; }
void stop_link_services() { session().heartbeat_running = 0; }

}  // namespace kslink

int kl_aoa_process_control_msg(uint8_t* received) {
  std::array<uint8_t, MSG_SINGLE_BLOCK_LEN> block;
  std::memcpy(block.data(), received, block.size());
  kl_unpack_msg_header(block.data());
  kl_put_word(block.data(), MSG_OFFSET_WORD64, kl_get_be32(block.data(), MSG_OFFSET_WORD64));
  kl_put_word(block.data(), MSG_OFFSET_WORD68, kl_get_be32(block.data(), MSG_OFFSET_WORD68));
  const uint32_t subtype = kl_get_word(block.data(), MSG_OFFSET_SUBTYPE);
  const uint32_t cmd = kl_get_word(block.data(), MSG_OFFSET_WORD68);
  if (subtype < KL_CTRL_SUBTYPE_HU_REQ || subtype > KL_CTRL_SUBTYPE_APP_REQ) {
    KL_MSG_LOG_E("ctrmsg action is %u, invalid!\n", subtype);
    return -1;
  }
  if (cmd < 1 || cmd > kslink::kCommandCount) {
    KL_MSG_LOG_E("cmd is %u, invalid!\n", cmd);
    return -1;
  }
  const auto& table =
      subtype == KL_CTRL_SUBTYPE_HU_REQ ? kslink::kHuRequestAnswers : kslink::kAppRequests;
  kslink::Handler handler = table[cmd];
  if (handler == nullptr) {
    KL_MSG_LOG_E("ctrmsg action %u cmd %u has no handler\n", subtype, cmd);
    return -1;
  }
  return handler(block.data(), MSG_SINGLE_BLOCK_LEN);
}

int kl_send_version_req(void) {
  char version[32] = {};
  char vehicle[16] = {};
  char* path = kslink_cfg_path();
  kslink_cfg_read_string("global_cfg", "version", version, sizeof version, "1.0", path);
  kslink_cfg_read_string("global_cfg", "motorcycle_type", vehicle, sizeof vehicle, "NULL", path);
  std::free(path);
  KL_MSG_LOG_I("version[%s] motorcycle_type[%s]", version, vehicle);

  std::array<uint8_t, MSG_SINGLE_BLOCK_LEN> block{};
  kl_pack_ctrl_header(block.data());
  kl_put_be32(block.data(), MSG_OFFSET_SUBTYPE, KL_CTRL_SUBTYPE_HU_REQ);
  kl_put_be32(block.data(), MSG_OFFSET_WORD68, kslink::kCmdVersion);
  std::memcpy(block.data() + 72, version, sizeof version);
  std::memcpy(block.data() + 104, vehicle, sizeof vehicle);
  kl_put_be32(block.data(), 120, 1);
  int ret = kslink::send_single_block(block.data(), kslink::kVersionSendLimit);
  if (ret != 0) KL_MSG_LOG_E("%s: if_aoa_accessory_sendata2 error: %d!\n", __func__, ret);
  return ret;
}
