// The link core's boundary: one session with the companion app on one phone, its
// callbacks to the front end, and the app-data path.
#pragma once

#include <cstdint>

#include "libaoa/usb_aoa.h"

enum {
  // Exit types of a session.
  KSLINK_EXIT_NORMAL = 1,
  KSLINK_EXIT_NONSUPPORT = 2,
  KSLINK_EXIT_APP_TIMEOUT = 4,
  KSLINK_EXIT_NO_ADB = 6,
  KSLINK_NO_DEVICE = 8,
  KSLINK_EXIT_FAILURE = 9,
  // Connection statuses.
  KSLINK_STATUS_CONNECTED = 1,
  KSLINK_STATUS_ABNORMAL_END = 2,
  KSLINK_STATUS_NORMAL_END = 3,
  KSLINK_MIRROR_STATUS_DISABLE = 8,
  KSLINK_MIRROR_STATUS_ENABLE = 9,
  // Link-core result codes.
  KSLINK_ERROR_CODE_NO_MEMORY = -101,
  KSLINK_ERROR_CODE_NO_ADB = -105,
  KSLINK_ERROR_CODE_MSG_ERROR_HEADER = -106,
  KSLINK_ERROR_CODE_APP_GONE = -107,
  KSLINK_ERROR_CODE_ALLOC = -108,
  // Largest payloads accepted from the phone; a longer message ends the link.
  KSLINK_MAX_APP_DATA_LEN = 8 * 1024 * 1024,
  KSLINK_MAX_UPGRADE_DATA_LEN = 64 * 1024 * 1024,
  // Length given to the app-message (or upgrade-message) receiver when the payload was cut
  // short (the phone vanished, the read failed): the buffer from the allocator comes back
  // with no data, so that every buffer handed out returns exactly once. A real message,
  // even an empty one, always has a length of 0 or more.
  KSLINK_MSG_CUT_SHORT = -1,
};

typedef void (*kl_connect_status_cbk_t)(int status, int detail);
typedef void (*kl_clear_source_cbk_t)(int exit_type);
typedef void (*kl_screen_lock_cbk_t)(int state);
typedef void (*kl_upgrade_req_cbk_t)(int kind, void* data, int length);
typedef void* (*kl_msg_malloc_cbk_t)(int length);
typedef void (*kl_msg_recv_cbk_t)(void* buffer, int length);
typedef void (*kl_link_status_cbk_t)(int kind, void* data, int length);
// The phone's screen, x and y always 0; data and length are the frame's slot, valid only
// during the call. The callback must not call kl_pause_for_upgrade,
// kl_resume_after_upgrade, kl_aoa_stop or kl_link_shutdown: they are refused there with a
// log line (they would wait for the callback to return).
typedef void (*kl_frame_cbk_t)(int x, int y, int width, int height, int format, void* data,
                               int length);

extern "C" {

// --- session lifecycle ---
// Resets the session state before a phone is prepared (connect status 3, mirror status 8,
// source active 1, everything else 0).
void kl_session_reset(void);
// Reports the session's end once. A phone that vanished with no phone left on the bus is
// reported as KSLINK_NO_DEVICE (status 2, detail 8), like any other end with no phone.
void kl_clear_source(int exit_type);
void kl_aoa_release(void);
// Starts the session thread; -1 at once while a session thread still runs or a shutdown
// is under way.
int kl_aoa_start(int vid, int pid, int audio);
// Requested stop: the front end is not told of the end (it asked for it).
void kl_aoa_stop(void);
// Stops the session and joins every thread of the link (session, heartbeat, presenter,
// input) at process end or in tests. Not from a link callback. A process that returns
// from main without it ends cleanly too.
void kl_link_shutdown(void);
int kl_get_aoa_function(void);
void kl_set_phone_ids(int vid, int pid);
int kl_get_exit_type(void);
int kl_get_connect_status(void);
int kl_is_running(void);

void kl_set_connect_status_cbk(kl_connect_status_cbk_t cbk);
void kl_set_clear_source_cbk(kl_clear_source_cbk_t cbk);
void kl_set_screen_lock_cbk(kl_screen_lock_cbk_t cbk);
void kl_set_upgrade_req_cbk(kl_upgrade_req_cbk_t cbk);
void kl_set_app_msg_cbk(kl_msg_malloc_cbk_t malloc_cbk, kl_msg_recv_cbk_t recv_cbk);
void kl_set_upgrade_msg_cbk(kl_msg_malloc_cbk_t malloc_cbk, kl_msg_recv_cbk_t recv_cbk);
void kl_set_link_status_cbk(kl_link_status_cbk_t cbk);

// Stream pause and resume (play status to the phone, frame buffers cleared).
void kl_pause_for_upgrade(int arg);
void kl_resume_after_upgrade(void);
void kl_pause_stream(void);
void kl_resume_stream(void);

// --- video ---
void kl_set_frame_callback(kl_frame_cbk_t cbk);
void kl_set_video_suspend(int flag);
// Each pointer may be NULL. In capture modes 1 and 2 the orientation is folded onto 0 and
// 90 (270 -> 90, 180 -> 0).
void kl_get_video_info(uint32_t* frame_width, uint32_t* frame_height, uint32_t* screen_width,
                       uint32_t* screen_height, uint32_t* orientation, uint32_t* direction);
// Starts mirroring: geometry cleared, frame buffers allocated afresh by the next message,
// the presenter started once. Key present_on_arrival of [app_hu] (read here): 1 wakes the
// presenter as soon as a frame is ready, 0 (default) keeps its 30 ms polling only.
void video_thread_start(void);
void video_thread_exit(void);

// --- accessory switch (link layer) ---
int kl_aoa_get_device_info(int vid, int pid);
int kl_accessery_mode_init(int* index, int vid, int pid, int use_audio);
int accessory_mode_init(int index, int use_audio);
int kl_usb_aoa_init(int index);
int kl_get_device_num(void);
int kl_usb_init(void);
int kl_usb_exit(void);
int kl_usb_open_phone(int index);
int kl_usb_close_phone(int index);
int kl_usb_get_aoa_phone_list(AoaPhone* out);
int kl_usb_get_aoa_phone_list_by_busNumber(AoaPhone* out, int bus_number);
// The head unit's landscape mode setting ([app_hu] landscape_mode), only recorded.
void kl_set_landscape_mode(int mode);
int kl_get_landscape_mode(void);
// Names the configuration section that holds the identification strings.
void kl_set_identify_section(const char* section);

// --- messages ---
void kl_process_msg(void);
int kl_aoa_process_msg(uint8_t* block);
int kl_aoa_process_control_msg(uint8_t* block);
int kl_read_app_data(uint8_t* buffer, int size);
int kl_send_app_data(const uint8_t* data, int size, int length);
int kl_send_app_data_block_alignment(const uint8_t* data, int length);
int kl_send_process_ret(int value);
int kl_is_capture_video(void);
int kl_get_capture_mode(void);
int kl_get_mirror_status(void);
int kl_get_screen_lock_state(void);

// --- control messages (0 or the transfer result) ---
int kl_send_bluetoothaddr_req(void);
int kl_send_version_req(void);
int kl_send_lockscreen_req(int state);
int kl_send_landmode_req(int value);
int kl_send_resetcapture_req(int value);
int kl_send_drivemode_req(int mode);
int kl_send_heartbeatmsg_req(int value);
int kl_send_apphuexit_req(int value);
int kl_send_playstatus_req(int status);
int kl_send_kslinkupgrade_rsp(int value);
int kl_send_startapp_req(const char* package);
int kl_send_sourceswitch_req(int value);
int kl_send_screencapture_support_req(int value);
int kl_send_adbcopy_req(int value);
int kl_send_screen_req(int value);
int kl_send_app_packet_name_inScreen(void);
int kl_send_upgrade_pkg_rsp(int value);
void kl_set_screen_param(int width, int height, int display_type, int extra);
int kl_get_bluetooth_addr(void);
int kl_switch_source(int value);
int kl_check_screencapture_support(int value);
// Average receive interval of video messages, milliseconds.
int kl_get_recv_msg_aver_time(void);

}  // extern "C"
