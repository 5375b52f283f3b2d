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
};

typedef void (*kl_connect_status_cbk_t)(int status, int detail);
typedef void (*kl_clear_source_cbk_t)(int exit_type);
typedef void (*kl_screen_lock_cbk_t)(int state);
typedef void (*kl_upgrade_req_cbk_t)(int kind, void* data, int length);
typedef void* (*kl_msg_malloc_cbk_t)(int length);
typedef void (*kl_msg_recv_cbk_t)(void* buffer, int length);
typedef void (*kl_link_status_cbk_t)(int kind, void* data, int length);

extern "C" {

// --- session lifecycle ---
// Resets the session state before a phone is prepared (connect status 3, mirror status 8,
// source active 1, everything else 0).
void kl_session_reset(void);
int kl_aoa_start(int vid, int pid, int audio);
void kl_aoa_stop(void);
void kl_clear_source(int exit_type);
void kl_aoa_release(void);
// Stops the session and joins its thread (process end, tests). Not from a link callback.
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
int kl_send_version_req(void);
int kl_is_capture_video(void);
// Average receive interval of video messages, milliseconds.
int kl_get_recv_msg_aver_time(void);

}  // extern "C"
