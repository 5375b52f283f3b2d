// The receive loop: reads 512-byte blocks from the accessory, checks their headers and
// dispatches them by type; the app-data and upgrade-data paths both ways.
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "libaoa/usb_aoa.h"
#include "libkslink/buffer.h"
#include "libkslink/ks_link.h"
#include "libkslink/ks_link_log.h"
#include "libkslink/ks_link_names.h"
#include "libkslink/ks_link_session.h"
#include "libkslink/ks_link_video.h"

namespace kslink {
namespace {

constexpr int kHeaderReadLimit = 1;
constexpr int kPayloadReadLimit = 10;
constexpr int kAppSendLimit = 1;
constexpr int kProcessRetSendLimit = 10;
constexpr int kVideoStatsPeriod = 100;

// Video receive statistics; touched only by the thread that runs the receive loop.
struct VideoStats {
  int count = 0;
  int64_t period_start_ms = 0;
  int64_t total_ms = 0;
};
thread_local VideoStats g_video_stats;

void count_video_message() {
  VideoStats& st = g_video_stats;
  if (++st.count < kVideoStatsPeriod) return;
  st.total_ms += platform::monotonic_ms() - st.period_start_ms;
  session().recv_msg_aver_time = static_cast<int>(st.total_ms / kVideoStatsPeriod);
  st.count = 0;
  st.total_ms = 0;
}

// Where a payload goes: the receiver's allocator and receiver, with their log texts.
struct PayloadPath {
  const std::atomic<kl_msg_malloc_cbk_t>& allocator;
  const std::atomic<kl_msg_recv_cbk_t>& receiver;
  const char* alloc_log;     // the allocator is registered
  const char* no_alloc_log;  // it is not: the buffer is ours
  const char* receiver_log;
};

// Reads and drops a payload that has no buffer, so the stream stays in step.
void drain_payload(uint32_t size) {
  std::array<uint8_t, MSG_SINGLE_BLOCK_LEN> scratch;
  while (size > 0) {
    uint32_t n = size < scratch.size() ? size : static_cast<uint32_t>(scratch.size());
    if (kl_read_app_data(scratch.data(), static_cast<int>(n)) < 0) return;
    size -= n;
  }
}

// Reads read_size payload bytes straight into a buffer from the receiver's allocator (or
// our own, freed after the call, when none is registered) and hands the first length bytes
// to the receiver. A buffer from the allocator belongs to the receiver, which gets it with
// KSLINK_MSG_CUT_SHORT when the read failed.
int deliver_payload(const PayloadPath& path, uint32_t read_size, uint32_t length) {
  std::unique_ptr<uint8_t[]> owned;
  uint8_t* buffer;
  if (kl_msg_malloc_cbk_t alloc = path.allocator.load()) {
    KL_MSG_LOG_D("%s", path.alloc_log);
    buffer = static_cast<uint8_t*>(alloc(static_cast<int>(read_size)));
  } else {
    KL_MSG_LOG_W("%s", path.no_alloc_log);
    // At least one byte, so that an empty message still gets a valid buffer.
    owned.reset(new (std::nothrow) uint8_t[read_size > 0 ? read_size : 1]);
    buffer = owned.get();
  }
  if (buffer == nullptr) {
    drain_payload(read_size);
    return KSLINK_ERROR_CODE_ALLOC;
  }
  if (read_size > 0) std::memset(buffer, 0, read_size);
  if (kl_read_app_data(buffer, static_cast<int>(read_size)) < 0) {
    KL_MSG_LOG_E("kl_read_app_data error\n");
    // The allocator's buffer still goes to the receiver, with no data, so that every
    // buffer it handed out comes back to it exactly once.
    if (!owned) call_cbk(path.receiver, static_cast<void*>(buffer), int{KSLINK_MSG_CUT_SHORT});
    return -1;
  }
  KL_MSG_LOG_D("%s", path.receiver_log);
  call_cbk(path.receiver, static_cast<void*>(buffer), static_cast<int>(length));
  return 0;
}

int kl_aoa_process_app_msg(const MsgHeader& header, const uint8_t* block) {
  const uint32_t total = header.total;
  const uint32_t block_len = header.block_len;
  const uint32_t length = kl_get_be32(block, MSG_OFFSET_WORD64);
  if (block_len != MSG_SINGLE_BLOCK_LEN || total < block_len ||
      total - block_len > KSLINK_MAX_APP_DATA_LEN || length > total - block_len) {
    KL_MSG_LOG_E("app data length error: total %u, block %u, length %u\n", total, block_len,
                 length);
    return -1;
  }
  const LinkCallbacks& cbk = session().callbacks;
  return deliver_payload({cbk.app_malloc, cbk.app_recv, "Call gMallocAppMsgCallback\n",
                          "No gMallocAppMsgCallback\n", "Call gRecvAppMsgCallback\n"},
                         total - block_len, length);
}

int kl_aoa_process_klupg_msg(const MsgHeader& header, const uint8_t* block) {
  const uint32_t total = header.total;
  const uint32_t length = kl_get_be32(block, MSG_OFFSET_WORD64);
  KL_MSG_LOG_I("kslink upgrade bufferlen = %d, klupg_len = %d\n", static_cast<int>(total),
               static_cast<int>(length));
  // A length beyond this message's payload would read into the next message.
  if (total < MSG_SINGLE_BLOCK_LEN || length > KSLINK_MAX_UPGRADE_DATA_LEN ||
      length > total - MSG_SINGLE_BLOCK_LEN) {
    KL_MSG_LOG_E("upgrade data length error: total %u, length %u\n", total, length);
    return -1;
  }
  const LinkCallbacks& cbk = session().callbacks;
  return deliver_payload(
      {cbk.upgrade_malloc, cbk.upgrade_recv, "Call gMallocKslinkUpgradeCallback\n",
       "No gMallocKslinkUpgradeCallback\n", "Call gRecvKslinkUpgradeCallback\n"},
      length, length);
}

// Resets what the receive loop owns at its start.
void reset_receive_state(LinkSession& s) {
  s.no_device = 0;
  s.screen_lock_state = 0;
  s.capture_video_ = 0;
  s.video.set_device_gone(0);
  g_video_stats = VideoStats{};
}

}  // namespace

void LinkSession::receive_loop() {
  reset_receive_state(*this);
  if (!begin_running()) {
    KL_MSG_LOG_I("kl_process_msg: stopped before it started\n");
    return;
  }
  KL_MSG_LOG_I("kl_process_msg start\n");

  bool in_bad_run = false;  // inside a run of bad blocks (wrong check pattern, or partial)
  std::array<uint8_t, MSG_SINGLE_BLOCK_LEN> block;
  while (running.load()) {
    block.fill(0);
    if (g_video_stats.count == 0) g_video_stats.period_start_ms = platform::monotonic_ms();
    int count = 0;
    int ret;
    {
      std::lock_guard<std::mutex> lock(recv_mutex);
      ret = if_aoa_accessory_revdata2(block.data(), MSG_SINGLE_BLOCK_LEN, &count, kHeaderReadLimit);
    }
    // A whole block, or part of one: a transfer that ended early, or a time-out after some
    // bytes. A part is never dispatched; like a block with a wrong pattern it is skipped, and
    // the search for the next good header goes on block by block.
    const bool whole = ret == 0;
    const bool part = count > 0 && (ret == AOA_ERROR_SHORT_READ || ret == usb::kErrorTimeout);
    if (whole || part) {
      heartbeat_rsp.set();
      if (part || !kl_check_pattern(block.data())) {
        if (!in_bad_run) KL_MSG_LOG_E("frame: KSLINK_ERROR_CODE_MSG_ERROR_HEADER\n");
        in_bad_run = true;
        continue;
      }
      in_bad_run = false;
      const int result = kl_aoa_process_msg(block.data());
      if (result == 0) continue;
      KL_MSG_LOG_W("kl_aoa_process_msg %d.\n", result);
      if (result == usb::kErrorTimeout) {
        KL_MSG_LOG_W("revdata LIBUSB_ERROR_TIMEOUT\n");
        continue;
      }
      if (result == KSLINK_ERROR_CODE_APP_GONE) {
        KL_MSG_LOG_E("apk exit!!!!!\n");
      } else if (result == KSLINK_ERROR_CODE_ALLOC) {
        KL_MSG_LOG_E("msg alloc buffer error!!!!!\n");
      } else {
        KL_MSG_LOG_E("other error!!!!!\n");
        // A payload read that found the phone gone.
        if (result == usb::kErrorNoDevice) no_device = 1;
      }
      running = 0;
      set_exit_type(KSLINK_EXIT_NORMAL);
    } else if (ret == usb::kErrorTimeout) {
      KL_MSG_LOG_D("libusb: recv data timeout.\n");
      if (heartbeat_mode.load() == 1) heartbeat_req.set();
    } else if (ret == usb::kErrorNoDevice) {
      KL_MSG_LOG_E("app-hu exit::LIBUSB_ERROR_NO_DEVICE\n");
      running = 0;
      no_device = 1;
      video.set_device_gone(1);
      set_exit_type(KSLINK_EXIT_NORMAL);
    } else {
      KL_MSG_LOG_E("aoa_accessory revdata ret= %d len=%d \n", ret, count);
      running = 0;
      set_exit_type(KSLINK_EXIT_NORMAL);
    }
  }
  // The reads failed because the head unit closed the accessory on request: that is no
  // end of the phone's, and the front end that asked for the stop is not told of one.
  if (stop_requested.load()) {
    KL_MSG_LOG_I("kl_process_msg exit: stop requested\n");
    return;
  }
  KL_MSG_LOG_I("kl_process_msg exit, exit type %d (%s)\n", exit_type.load(),
               kl_exit_type_name(exit_type.load()));
  clear_source(exit_type.load());
}

}  // namespace kslink

using kslink::LinkSession;
using kslink::session;

void kl_process_msg(void) { session().receive_loop(); }

int kl_aoa_process_msg(uint8_t* block) {
  if (get_msg_dataFormat(block) != 0) return 0;
  const kslink::MsgHeader header = kslink::decode_header(block);
  LinkSession& s = session();
  switch (header.type) {
    case KL_MSG_TYPE_CONTROL:
      return kl_aoa_process_control_msg(block);
    case KL_MSG_TYPE_VIDEO:
    case KL_MSG_TYPE_CAPTURE_VIDEO: {
      s.capture_video_ = header.type == KL_MSG_TYPE_CAPTURE_VIDEO ? 1 : 0;
      const int ret = kslink::process_video_msg(block);
      if (ret == 0 && header.type == KL_MSG_TYPE_VIDEO) kslink::count_video_message();
      return ret;
    }
    case KL_MSG_TYPE_APP_DATA:
      return kslink::kl_aoa_process_app_msg(header, block);
    case KL_MSG_TYPE_UPGRADE:
      return kslink::kl_aoa_process_klupg_msg(header, block);
    default:
      return 0;
  }
}

int kl_read_app_data(uint8_t* buffer, int size) {
  int count = 0;
  int ret;
  {
    std::lock_guard<std::mutex> lock(session().recv_mutex);
    ret = if_aoa_accessory_revdata2(buffer, size, &count, kslink::kPayloadReadLimit);
  }
  if (ret != 0) {
    KL_MSG_LOG_E("read_app_data error: %d!tranLen: %d\n", ret, count);
    if (ret == usb::kErrorNoDevice) session().no_device = 1;
    return -1;
  }
  return count;
}

int kl_send_app_data(const uint8_t* data, int size, int length) {
  if (size < 0 || length < 0 || length > size || (size > 0 && data == nullptr)) {
    KL_MSG_LOG_E("kl_send_app_data: bad arguments size %d length %d\n", size, length);
    return -1;
  }
  if (size % MSG_SINGLE_BLOCK_LEN != 0) {
    KL_MSG_LOG_W("Buffer is not aligned (MSG_SINGLE_BLOCK_LEN bytes)!\n");
    KL_MSG_LOG_W("Use [kl_send_app_data_block_alignment] to send data.\n");
    return kl_send_app_data_block_alignment(data, size);
  }
  std::array<uint8_t, MSG_SINGLE_BLOCK_LEN> header{};
  kl_pack_app_header(header.data(), static_cast<uint32_t>(length), static_cast<uint32_t>(size),
                     KL_APP_SUBTYPE_DATA, 0);
  const std::span<const uint8_t> parts[] = {{header.data(), header.size()},
                                            {data, static_cast<size_t>(size)}};
  int failed_part = 0;
  const int ret =
      session().send_message({parts, size > 0 ? 2u : 1u}, kslink::kAppSendLimit, &failed_part);
  if (ret != 0) {
    KL_MSG_LOG_E("send_app_data error: %d, %d!\n", failed_part == 0 ? ret : 0,
                 failed_part == 0 ? 0 : ret);
    return ret;
  }
  return 0;
}

int kl_send_app_data_block_alignment(const uint8_t* data, int length) {
  if (length < 0 || (length > 0 && data == nullptr)) return -1;
  if (length % MSG_SINGLE_BLOCK_LEN == 0) return kl_send_app_data(data, length, length);
  const auto padded = static_cast<size_t>(kl_block_align(static_cast<uint64_t>(length)));
  std::unique_ptr<uint8_t[]> copy(new (std::nothrow) uint8_t[padded]);
  if (!copy) {
    KL_MSG_LOG_E("malloc error\n");
    return KSLINK_ERROR_CODE_NO_MEMORY;
  }
  std::memcpy(copy.get(), data, static_cast<size_t>(length));
  std::memset(copy.get() + length, 0, padded - static_cast<size_t>(length));
  int ret = kl_send_app_data(copy.get(), static_cast<int>(padded), length);
  if (ret != 0) KL_MSG_LOG_E("kl_send_app_data error: %d!\n", ret);
  return ret;
}

int kl_send_process_ret(int value) {
  std::array<uint8_t, MSG_SINGLE_BLOCK_LEN> block{};
  kl_pack_app_header(block.data(), 0, 0, KL_APP_SUBTYPE_PROCESS_RET, static_cast<uint32_t>(value));
  int ret = session().send_single_block(block.data(), kslink::kProcessRetSendLimit);
  if (ret != 0) {
    KL_MSG_LOG_E("kl_send_process_ret error: %d!\n", ret);
    return -1;
  }
  return 0;
}

int kl_is_capture_video(void) { return session().capture_video_.load(); }
int kl_get_recv_msg_aver_time(void) { return session().recv_msg_aver_time.load(); }
