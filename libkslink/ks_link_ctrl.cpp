// Control messages (type 0): one row per command with its answer and request handlers,
// the head unit's requests, the screen description, the app-name announcement and the
// upgrade-package answer.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "libaoa/usb_aoa.h"
#include "libkslink/buffer.h"
#include "libkslink/ks_link.h"
#include "libkslink/ks_link_log.h"
#include "libkslink/ks_link_prepare.h"
#include "libkslink/ks_link_session.h"
#include "libkslink_utils/src/kslink_util_cfg.h"

namespace kslink {
namespace {

// Wire numbers of the commands, carried in word 68. kCommandCount equals the highest number, not
// the number of names here: 8, 9 and 17 have no name but still take a row in kCommands. A new
// command above 18 must raise it along with the table.
enum Command : uint32_t {
  kCmdAppStatus = 1,
  kCmdBluetoothAddr = 2,
  kCmdVersion = 3,
  kCmdLockScreen = 4,
  kCmdLandMode = 5,
  kCmdResetCapture = 6,
  kCmdDriveMode = 7,
  kCmdHeartbeat = 10,
  kCmdHuExit = 11,
  kCmdPlayStatus = 12,
  kCmdLinkUpgrade = 13,
  kCmdStartApp = 14,
  kCmdSourceSwitch = 15,
  kCmdScreenCaptureSupport = 16,
  kCmdAdbCopy = 18,
  kCommandCount = 18,
};

constexpr int kLimitShort = 1;  // time-out limits of the accessory transfers
constexpr int kLimitLong = 10;
// The link-upgrade request value that starts mirroring; kslinkupgrade_req hands other values to
// the front end.
constexpr uint32_t kStartMirroring = 5;
constexpr uint32_t kScreenReqMirror = 16;
constexpr uint32_t kScreenCaptureQuery = 3;
constexpr size_t kMaxPackageName = 99;
// The wire field for an app name: up to 99 characters plus the terminating zero.
constexpr size_t kAppNameField = 100;
constexpr int kMaxAppNames = 50;

using Block = std::array<uint8_t, MSG_SINGLE_BLOCK_LEN>;

// A received control message, decoded once.
struct CtrlMsg {
  // Both value words are decoded for every message, whichever direction it has; the handler
  // decides which one it reads.
  MsgHeader header;
  uint32_t command = 0;
  uint32_t value = 0;   // word 72: a request's value
  uint32_t answer = 0;  // word 192: an answer's value
  // Borrowed from the caller and usable only while the handler runs. Handlers use it for words
  // beyond the two decoded above, such as 80 and 84 in an app status.
  const uint8_t* block = nullptr;
};

using Handler = int (*)(const CtrlMsg& msg);

// Sends a block, logging a failure with the sender's name.
int send(const Block& block, int limit, const char* sender) {
  const int ret = session().send_single_block(block.data(), limit);
  if (ret != 0) KL_MSG_LOG_E("%s: if_aoa_accessory_sendata2 error: %d!\n", sender, ret);
  return ret;
}

// The block starts zero-filled, so any word a sender does not write goes out as 0. Callers add
// their body afterwards and may overwrite header words, since nothing is sent until send().
Block control_block(uint32_t subtype, uint32_t command) {
  Block block{};
  kl_pack_ctrl_header(block.data());
  kl_put_be32(block.data(), MSG_OFFSET_SUBTYPE, subtype);
  kl_put_be32(block.data(), MSG_OFFSET_WORD68, command);
  return block;
}

// A head-unit request whose body is one value at 72.
int send_request(uint32_t command, int value, int limit, const char* sender) {
  Block block = control_block(KL_CTRL_SUBTYPE_HU_REQ, command);
  kl_put_be32(block.data(), MSG_OFFSET_VALUE, static_cast<uint32_t>(value));
  return send(block, limit, sender);
}

void report_status(int status, int detail) {
  call_cbk(session().callbacks.connect_status, status, detail);
}

// The status is stored before the callback runs, so a front end that reads the session from the
// callback already finds mirroring disabled.
void mirror_unavailable(int detail) {
  session().mirror_status = KSLINK_MIRROR_STATUS_DISABLE;
  report_status(KSLINK_MIRROR_STATUS_DISABLE, detail);
}

// Capture by ADB provisioning: the provisioning thread and its time limit. One that runs
// already goes on and reports for both.
void start_adb_provisioning(int) { kl_start_adb_thread(); }

// Accepts a message that needs no action. This differs from an empty slot in the table, for which
// the dispatcher returns -1.
int noeffect(const CtrlMsg&) { return 0; }

int appstatus_req(const CtrlMsg& m) {
  // The dispatcher picks the row by command number, so this test, like the similar ones in the
  // other handlers, fails only if a row of kCommands names the wrong function.
  if (m.command != kCmdAppStatus) {
    KL_MSG_LOG_E("app status req cmd is %u, error!\n", m.command);
    return -1;
  }
  // The value is unsigned, so a negative number on the wire becomes a large one and is refused
  // too. Values 2, 5, 6 and 7 pass this test but change nothing: they end in the default case with
  // result 0.
  if (m.value < 1 || m.value > 8) {
    KL_MSG_LOG_E("app status req value is %u, error!\n", m.value);
    return -1;
  }
  KL_MSG_LOG_I("app status req cmd is %u, value is %u.\n", m.command, m.value);
  LinkSession& s = session();
  switch (m.value) {
    case 1: {
      // Start-up is done once: a repeated status 1 is ignored while heartbeat_mode is not 0, so
      // the capture mode is not replaced and no second request goes out.
      if (s.heartbeat_mode.load() != 0) break;
      const auto capture_mode = static_cast<int>(kl_get_be32(m.block, 80));
      s.capture_mode_ = capture_mode;
      kl_set_capture_server_index(static_cast<int>(kl_get_be32(m.block, 84)));
      // Both branches lead to a version request. In mode 1 the phone is first asked about the
      // helper programs, and adbcopy_rsp sends the version request once the answer is in.
      if (capture_mode == 1) {
        kl_send_adbcopy_req(0);
      } else {
        kl_send_version_req();
      }
      KL_MSG_LOG_I("apk start ok.\n");
      // The mode is stored before the event is set, so whoever wakes on the event finds it already
      // at 1.
      s.heartbeat_mode = 1;
      s.heartbeat_req.set();
      // The front end is told of the connection only on the change to connected, and not when the
      // session has stopped running in the meantime.
      if (s.running.load() && s.connect_status.load() != KSLINK_STATUS_CONNECTED) {
        s.connect_status = KSLINK_STATUS_CONNECTED;
        report_status(KSLINK_STATUS_CONNECTED, 0);
      }
      break;
    }
    case 3:
    case 4:
    case 8: {
      // Values 3 and 4 are passed on as they are, while 8 is passed on as 5. The callback gets a
      // pointer to this local, so it must copy the number before it returns.
      int kind_value = m.value == 8 ? 5 : static_cast<int>(m.value);
      call_cbk(s.callbacks.upgrade_req, 2, static_cast<void*>(&kind_value),
               static_cast<int>(sizeof kind_value));
      break;
    }
    default:
      break;
  }
  return 0;
}

// The app's lock-screen request and its answer to ours follow the same rules.
int lockscreen(const CtrlMsg& m) {
  if (m.command != kCmdLockScreen) {
    KL_MSG_LOG_E("lock screen req cmd is %u, error!\n", m.command);
    return -1;
  }
  // Word 72 is read in both directions, so an answer to our own request is also judged by that
  // word and not by word 192.
  if (m.value < 1 || m.value > 3) {
    KL_MSG_LOG_E("lock screen req value is %u, error!\n", m.value);
    return -1;
  }
  LinkSession& s = session();
  s.screen_lock_state = static_cast<int>(m.value);
  call_cbk(s.callbacks.screen_lock, static_cast<int>(m.value));
  // State 1 also drops the video data still queued; this happens after the callback has returned.
  if (m.value == 1) s.video.buffers.clear();
  return 0;
}

int kslinkupgrade_req(const CtrlMsg& m) {
  if (m.command != kCmdLinkUpgrade) {
    KL_MSG_LOG_E("kslink upgrade req cmd is %u, error!\n", m.command);
    return -1;
  }
  KL_MSG_LOG_I("upgrade value 11====[%d]====!\n", static_cast<int>(m.value));
  LinkSession& s = session();
  // Anything but 5 is left to the front end as kind 1, where the app-status handler uses kind 2.
  // The pointer is valid only during the call.
  if (m.value != kStartMirroring) {
    int value = static_cast<int>(m.value);
    call_cbk(s.callbacks.upgrade_req, 1, static_cast<void*>(&value),
             static_cast<int>(sizeof value));
    return 0;
  }
  // Value 5 starts mirroring by the capture mode the app gave in its status. Modes 2 and 1 ask
  // about capture support and continue in screencapture_support_rsp when the answer comes; any
  // other mode, including the -1 that adbcopy_rsp sets, goes straight to ADB.
  switch (s.capture_mode_.load()) {
    case 2:
      if (int ret = kl_send_screen_req(kScreenReqMirror); ret == 0) {
        KL_MSG_LOG_I("send play req OK \n");
        // Must be set before the support query goes out: screencapture_support_rsp reports this
        // stored status to the front end when the phone answers.
        s.mirror_status = KSLINK_MIRROR_STATUS_ENABLE;
        kl_send_screencapture_support_req(kScreenCaptureQuery);
      } else {
        KL_MSG_LOG_E("send play req fail: ret = %d\n", ret);
        mirror_unavailable(4);
      }
      break;
    case 1:
      kl_send_screencapture_support_req(kScreenCaptureQuery);
      break;
    default:
      if (if_usb_has_adb() == 0) {
        KL_MSG_LOG_E("KSLINK_MIRROR_STATUS_DISABLE11111111\n");
        mirror_unavailable(0);
      } else {
        start_adb_provisioning(0);
      }
      break;
  }
  return 0;
}

int screencapture_support_rsp(const CtrlMsg& m) {
  if (m.command != kCmdScreenCaptureSupport) {
    KL_MSG_LOG_E("app landmode rsp cmd is %u, error!", m.command);
    return KSLINK_ERROR_CODE_APP_GONE;
  }
  if (m.answer != 1 && m.answer != 2) {
    KL_MSG_LOG_E("(value <= SC_SUPPORT_RSP_INVALID) || (value >= SC_SUPPORT_RSP_END)\n");
    return KSLINK_ERROR_CODE_APP_GONE;
  }
  KL_MSG_LOG_I("ScreenCaptureSupportRsp value is %d!\n", static_cast<int>(m.answer));
  LinkSession& s = session();
  // Answer 2 disables mirroring in any capture mode. With answer 1, mode 2 starts the video thread
  // and reports the status kslinkupgrade_req stored; other modes need ADB on the phone and
  // otherwise report mirroring disabled with detail 4.
  if (m.answer == 2) {
    mirror_unavailable(0);
  } else if (s.capture_mode_.load() == 2) {
    s.video.thread_start();
    report_status(s.mirror_status.load(), 4);
  } else if (if_usb_has_adb() == 0) {
    mirror_unavailable(4);
  } else {
    start_adb_provisioning(4);
  }
  return 0;
}

// Only the arrival of the answer counts; the version it may carry is not read.
int version_rsp(const CtrlMsg& m) {
  if (m.command != kCmdVersion) {
    KL_MSG_LOG_E("app version rsp cmd is %u, error!\n", m.command);
    return KSLINK_ERROR_CODE_APP_GONE;
  }
  return 0;
}

int landmode_rsp(const CtrlMsg& m) {
  if (m.command != kCmdLandMode) {
    KL_MSG_LOG_E("app landmode rsp cmd is %u, error!\n", m.command);
    return KSLINK_ERROR_CODE_APP_GONE;
  }
  if (m.answer != 1 && m.answer != 2) {
    KL_MSG_LOG_E("(value <= LANDMODE_RSP_INVALID) || (value >= LANDMODE_RSP_END)\n");
    return KSLINK_ERROR_CODE_APP_GONE;
  }
  // Passed to the front end as link status kind 2, by pointer to a local, so the callback must
  // copy it before returning.
  int value = static_cast<int>(m.answer);
  call_cbk(session().callbacks.link_status, 2, static_cast<void*>(&value),
           static_cast<int>(sizeof value));
  return 0;
}

int heartbeat_rsp(const CtrlMsg& m) {
  if (m.command != kCmdHeartbeat) {
    KL_MSG_LOG_E("app heartbeatmsg rsp cmd is %u, error!\n", m.command);
    return KSLINK_ERROR_CODE_APP_GONE;
  }
  // Any answer but 1 is treated as the app being gone, and the dispatcher returns that code to its
  // caller unchanged.
  if (m.answer != 1) {
    KL_MSG_LOG_E("kl_process_heartbeatmsg_rsp value != 1\n");
    return KSLINK_ERROR_CODE_APP_GONE;
  }
  return 0;
}

int sourcestop_rsp(const CtrlMsg& m) {
  if (m.command != kCmdSourceSwitch) {
    KL_MSG_LOG_E("app heartbeatmsg rsp cmd is %u, error!\n", m.command);
    return KSLINK_ERROR_CODE_APP_GONE;
  }
  // Unlike the heartbeat, an unexpected answer is only logged here; the front end still receives
  // it, as link status kind 6.
  if (m.answer != 1) KL_MSG_LOG_W("kl_process_sourcestop_rsp value != 1\n");
  int value = static_cast<int>(m.answer);
  call_cbk(session().callbacks.link_status, 6, static_cast<void*>(&value),
           static_cast<int>(sizeof value));
  return 0;
}

// The phone's answer to the ADB-copy request: where the helper programs are on the phone.
int adbcopy_rsp(const CtrlMsg& m) {
  KL_MSG_LOG_I("kl_process_adbcopy_rsp !!!!\n");
  if (m.command != kCmdAdbCopy) {
    KL_MSG_LOG_E("kl_process_adbcopy_rsp %u, error!\n", m.command);
    return -1;
  }
  LinkSession& s = session();
  const auto copy = static_cast<int>(kl_get_be32(m.block, 192));
  const auto busybox = static_cast<int>(kl_get_be32(m.block, 196));
  const auto dex = static_cast<int>(kl_get_be32(m.block, 200));
  uint32_t path_len = kl_get_be32(m.block, 204);
  // The length comes from the phone, so it is capped before it bounds the read of the path. As it
  // is unsigned, a negative number on the wire is capped as well.
  if (path_len > AdbCopy::kPathMax) path_len = AdbCopy::kPathMax;
  {
    // The lock covers only the update of the stored answer. It is released before
    // kl_send_version_req, so other users of adb_copy do not wait for a transfer, and is taken
    // again below to read the path for the log.
    std::lock_guard<std::mutex> lock(s.adb_copy_mutex);
    s.adb_copy.copy = copy;
    s.adb_copy.busybox = busybox;
    s.adb_copy.dex = dex;
    const bool flags_valid =
        copy >= 0 && copy <= 1 && busybox >= 0 && busybox <= 1 && dex >= 0 && dex <= 1;
    if (!flags_valid) {
      KL_MSG_LOG_E("kl_process_adbcopy_rsp ret=[%d],iPathLen=[%u],gUseBusyBox=[%d]\n", copy,
                   path_len, busybox);
      // A flag outside 0 and 1 gives up the announced capture mode. A later start of mirroring
      // then takes the default branch of kslinkupgrade_req. The message itself is still accepted
      // and the version request still sent.
      s.capture_mode_ = -1;
    }
    // The path is replaced only when copy is 1; with any other value the path from an earlier
    // answer stays.
    if (copy == 1) {
      // The text ends at its first zero byte or at the length given, whichever is first.
      const char* text = reinterpret_cast<const char*>(m.block + 208);
      s.adb_copy.path.assign(text, strnlen(text, path_len));
    }
  }
  kl_send_version_req();
  std::lock_guard<std::mutex> lock(s.adb_copy_mutex);
  KL_MSG_LOG_I("adb copy value=[%d],iPathLen=[%u],gAdbCopyPath=[%s],gUseBusyBox=[%d]!\n", copy,
               path_len, s.adb_copy.path.c_str(), busybox);
  return 0;
}

// The row's position decides which command it serves: the dispatcher indexes by command - 1 and
// uses the number and name here only as labels. Rows must therefore stay in order, without gaps.
struct CommandRow {
  uint32_t command;
  const char* name;
  Handler answer;   // the app's answer to a head-unit request (subtype 1)
  Handler request;  // the app's own request (subtype 2)
};

// Every command, one row each; an empty slot refuses the message and ends the link.
constexpr std::array<CommandRow, kCommandCount> kCommands = {{
    {1, "app status", noeffect, appstatus_req},
    {2, "Bluetooth address", noeffect, noeffect},
    {3, "version", version_rsp, noeffect},
    {4, "lock screen", lockscreen, lockscreen},
    {5, "land mode", landmode_rsp, noeffect},
    {6, "reset capture", noeffect, noeffect},
    {7, "drive mode", noeffect, noeffect},
    {8, "unused 8", noeffect, noeffect},
    {9, "unused 9", noeffect, noeffect},
    {10, "heartbeat", heartbeat_rsp, nullptr},
    {11, "head-unit exit", nullptr, nullptr},
    {12, "play status", nullptr, nullptr},
    {13, "link upgrade", nullptr, kslinkupgrade_req},
    {14, "start app", nullptr, nullptr},
    {15, "source switch", sourcestop_rsp, nullptr},
    {16, "screen-capture support", screencapture_support_rsp, nullptr},
    {17, "unused 17", nullptr, nullptr},
    {18, "ADB copy", adbcopy_rsp, nullptr},
}};

// Takes over the string from kslink_cfg_path and frees it after copying. A null path becomes an
// empty string, so callers can pass c_str() on without a test.
std::string config_path() {
  char* path = kslink_cfg_path();
  std::string out = path != nullptr ? path : "";
  std::free(path);
  return out;
}

}  // namespace
}  // namespace kslink

using kslink::session;

// Checks a received block and hands it to its handler. For example, subtype 2 with command 13
// selects kCommands[12].request, which is kslinkupgrade_req. The result is the handler's own, or
// -1 if the block is null, out of range or has no handler.
int kl_aoa_process_control_msg(uint8_t* block) {
  if (block == nullptr) return -1;
  kslink::CtrlMsg m;
  m.header = kslink::decode_header(block);
  m.command = kl_get_be32(block, MSG_OFFSET_WORD68);
  m.value = kl_get_be32(block, MSG_OFFSET_VALUE);
  m.answer = kl_get_be32(block, MSG_OFFSET_RSP_VALUE);
  m.block = block;
  if (m.header.subtype < KL_CTRL_SUBTYPE_HU_REQ || m.header.subtype > KL_CTRL_SUBTYPE_APP_REQ) {
    KL_MSG_LOG_E("ctrmsg action is %u, invalid!\n", m.header.subtype);
    return -1;
  }
  // This range check must come before the table access: command 0 would otherwise wrap round to a
  // huge index, and 19 would read past the last row.
  if (m.command < 1 || m.command > kslink::kCommandCount) {
    KL_MSG_LOG_E("cmd is %u, invalid!\n", m.command);
    return -1;
  }
  const kslink::CommandRow& row = kslink::kCommands[m.command - 1];
  // Subtype 1 marks a head-unit request, so receiving it means the app is answering one; subtype 2
  // is a request of the app's own.
  const kslink::Handler handler =
      m.header.subtype == KL_CTRL_SUBTYPE_HU_REQ ? row.answer : row.request;
  if (handler == nullptr) {
    KL_MSG_LOG_E("ctrmsg action %u cmd %u (%s) has no handler\n", m.header.subtype, m.command,
                 row.name);
    return -1;
  }
  return handler(m);
}

int kl_send_version_req(void) {
  char version[32] = {};
  char vehicle[16] = {};
  const std::string path = kslink::config_path();
  kslink_cfg_read_string("global_cfg", "version", version, sizeof version, "1.0", path.c_str());
  kslink_cfg_read_string("global_cfg", "motorcycle_type", vehicle, sizeof vehicle, "NULL",
                         path.c_str());
  KL_MSG_LOG_I("version[%s] motorcycle_type[%s]", version, vehicle);
  kslink::Block block = kslink::control_block(KL_CTRL_SUBTYPE_HU_REQ, kslink::kCmdVersion);
  // The two texts have fixed places: 32 bytes at 72 to 103, then 16 bytes at 104 to 119, which
  // puts the next word at 120. Changing either array's size moves the layout.
  std::memcpy(block.data() + 72, version, sizeof version);
  std::memcpy(block.data() + 104, vehicle, sizeof vehicle);
  kl_put_be32(block.data(), 120, 1);
  return kslink::send(block, kslink::kLimitLong, __func__);
}

int kl_send_bluetoothaddr_req(void) {
  return kslink::send(kslink::control_block(KL_CTRL_SUBTYPE_HU_REQ, kslink::kCmdBluetoothAddr),
                      kslink::kLimitLong, __func__);
}
int kl_send_lockscreen_req(int state) {
  return kslink::send_request(kslink::kCmdLockScreen, state, kslink::kLimitShort, __func__);
}
int kl_send_landmode_req(int value) {
  return kslink::send_request(kslink::kCmdLandMode, value, kslink::kLimitLong, __func__);
}
int kl_send_resetcapture_req(int value) {
  return kslink::send_request(kslink::kCmdResetCapture, value, kslink::kLimitLong, __func__);
}
int kl_send_heartbeatmsg_req(int value) {
  return kslink::send_request(kslink::kCmdHeartbeat, value, kslink::kLimitShort, __func__);
}
int kl_send_apphuexit_req(int value) {
  return kslink::send_request(kslink::kCmdHuExit, value, kslink::kLimitLong, __func__);
}
int kl_send_playstatus_req(int status) {
  KL_MSG_LOG_I("kl_send_playstatus_req : %d\n", status);
  return kslink::send_request(kslink::kCmdPlayStatus, status, kslink::kLimitLong, __func__);
}
int kl_send_sourceswitch_req(int value) {
  return kslink::send_request(kslink::kCmdSourceSwitch, value, kslink::kLimitLong, __func__);
}
int kl_send_screencapture_support_req(int value) {
  KL_MSG_LOG_I("kl_send_screencapture_support_req %d!\n", value);
  return kslink::send_request(kslink::kCmdScreenCaptureSupport, value, kslink::kLimitShort,
                              __func__);
}
int kl_send_adbcopy_req(int value) {
  KL_MSG_LOG_I("kl_send_adbcopy_req value=%d !!!!\n", value);
  return kslink::send_request(kslink::kCmdAdbCopy, value, kslink::kLimitLong, __func__);
}

int kl_send_drivemode_req(int mode) {
  kslink::Block block = kslink::control_block(KL_CTRL_SUBTYPE_HU_REQ, kslink::kCmdDriveMode);
  kl_put_be32(block.data(), 72, static_cast<uint32_t>(mode));
  kl_put_be32(block.data(), 76, static_cast<uint32_t>(session().recv_msg_aver_time.load()));
  // Average play and video times (80, 84) are not measured by this presenter: 0.
  return kslink::send(block, kslink::kLimitLong, __func__);
}

// Answers the app's own request, so it carries the app's subtype and puts its value in word 192,
// where requests use word 72.
int kl_send_kslinkupgrade_rsp(int value) {
  kslink::Block block = kslink::control_block(KL_CTRL_SUBTYPE_APP_REQ, kslink::kCmdLinkUpgrade);
  kl_put_be32(block.data(), MSG_OFFSET_RSP_VALUE, static_cast<uint32_t>(value));
  return kslink::send(block, kslink::kLimitLong, __func__);
}

int kl_send_startapp_req(const char* package) {
  if (package == nullptr || *package == '\0') {
    KL_MSG_LOG_E("pkgName is NULL!\n");
    return -1;
  }
  // A longer name is cut to 99 bytes, and the length sent is that of the cut name. The terminator
  // is not copied; the zero-filled block supplies it.
  const size_t length = strnlen(package, kslink::kMaxPackageName);
  kslink::Block block = kslink::control_block(KL_CTRL_SUBTYPE_HU_REQ, kslink::kCmdStartApp);
  // The length is the one word written least significant byte first.
  for (size_t i = 0; i < 4; ++i) block[72 + i] = static_cast<uint8_t>(length >> (8 * i));
  std::memcpy(block.data() + 76, package, length);
  return kslink::send(block, kslink::kLimitLong, __func__);
}

// Only stores the description; kl_send_screen_req sends it later. Display types 1 and 2 become
// code 4, type 3 stays 3 and type 4 becomes 2.
void kl_set_screen_param(int width, int height, int display_type, int extra) {
  kslink::LinkSession& s = session();
  s.screen_width = width;
  s.screen_height = height;
  s.screen_extra = extra;
  switch (display_type) {
    case 4:
      s.display_code = 2;
      break;
    case 1:
    case 2:
      s.display_code = 4;
      break;
    case 3:
      s.display_code = 3;
      break;
    default:
      break;  // the previous code stays
  }
}

int kl_send_screen_req(int value) {
  kslink::LinkSession& s = session();
  kslink::Block block{};
  kl_pack_screen_msg(block.data(), static_cast<uint32_t>(s.screen_width.load()),
                     static_cast<uint32_t>(s.screen_height.load()),
                     static_cast<uint32_t>(s.display_code.load()),
                     static_cast<uint32_t>(s.screen_extra.load()));
  // The request value travels in the subtype word, so it has to be written after the header is
  // packed.
  kl_put_be32(block.data(), MSG_OFFSET_SUBTYPE, static_cast<uint32_t>(value));
  return kslink::send(block, kslink::kLimitLong, __func__);
}

// Sends one block per configured app, in number order. The first failed send ends the run with its
// error, though the names before it have already gone out.
int kl_send_app_packet_name_inScreen(void) {
  const std::string path = kslink::config_path();
  for (int n = 1; n <= kslink::kMaxAppNames; ++n) {
    char key[24];
    char name[kslink::kAppNameField] = {};
    // Keys have at least two digits: 7 gives packetname07 and 12 gives packetname12.
    std::snprintf(key, sizeof key, n < 10 ? "packetname0%d" : "packetname%d", n);
    kslink_cfg_read_raw("inscreen_appname", key, name, sizeof name, "NULL", path.c_str());
    name[sizeof name - 1] = '\0';
    // "NULL" is the default for a missing key, so the list ends at the first gap: with 01, 02 and
    // 04 configured, 04 is not sent.
    if (std::strcmp(name, "NULL") == 0) break;
    char flag_text[4] = {};
    std::snprintf(key, sizeof key, n < 10 ? "packetFlag0%d" : "packetFlag%d", n);
    kslink_cfg_read_raw("inscreen_appname", key, flag_text, sizeof flag_text, "1", path.c_str());
    // Only the exact text "0" clears the flag; a missing key or any other text counts as 1.
    const uint32_t flag = std::strcmp(flag_text, "0") == 0 ? 0 : 1;
    const auto length = static_cast<uint32_t>(std::strlen(name));

    kslink::Block block{};
    kl_pack_appname_header(block.data(), MSG_SINGLE_BLOCK_LEN, 1);
    kl_put_be32(block.data(), 64, flag);
    kl_put_be32(block.data(), 68, length);
    // The whole 100-byte field is copied, zeros included; the length in word 68 tells how much of
    // it is the name.
    std::memcpy(block.data() + 72, name, sizeof name);
    const int ret = session().send_single_block(block.data(), kslink::kLimitLong);
    if (ret != 0) {
      KL_MSG_LOG_E("kl_send_app_packet_name_inScreen error: %d!\n", ret);
      return ret;
    }
  }
  return 0;
}

int kl_send_upgrade_pkg_rsp(int value) {
  kslink::Block block = kslink::control_block(KL_CTRL_SUBTYPE_APP_REQ, 0);
  // Turns the control block into an upgrade message: the type and word 68 overwrite what
  // control_block wrote, so both lines must stay after it.
  kl_put_be32(block.data(), MSG_OFFSET_TYPE, KL_MSG_TYPE_UPGRADE);
  kl_put_be32(block.data(), MSG_OFFSET_WORD68, static_cast<uint32_t>(value));
  return kslink::send(block, kslink::kLimitLong, __func__);
}

int kl_get_bluetooth_addr(void) { return kl_send_bluetoothaddr_req(); }
int kl_switch_source(int value) { return kl_send_sourceswitch_req(value); }
int kl_check_screencapture_support(int value) { return kl_send_screencapture_support_req(value); }
