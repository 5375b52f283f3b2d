// Phone preparation over ADB: before the accessory switch, the companion app is chosen,
// installed or updated (kl_aoa_init); during a session whose app asks for capture by ADB,
// the phone-side capture server, its watchdog and the small tools are checked by MD5,
// pushed where they differ and started (adb_thread).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

enum {
  // Connection statuses of the app install.
  KSLINK_STATUS_APK_PUSH = 5,
  KSLINK_STATUS_APK_INSTALLED = 6,
  KSLINK_STATUS_APK_FAILED = 7,
  // Results.
  KSLINK_ERROR_CODE_OLDER_SDK = -102,      // the phone is too old for the app
  KSLINK_ERROR_CODE_WATCHDOG_DOWN = -104,  // the phone-side watchdog did not come up
  // Verified mask of the helper programs.
  KL_MD5_FINDPIDS = 4,
  KL_MD5_OMS_MONITOR = 8,
  KL_MD5_OOOMSERVER = 16,
  KL_MD5_OMSM_CHECK = 32,
  KL_MD5_ALL = 60,
  KL_MD5_TEXT_SIZE = 33,
};

extern "C" {

// --- companion app (before the accessory switch) ---
// Prepares a phone not yet in accessory mode: ADB open and authentication, the app's
// choice, install or update. 0 or a negative code; a failure ends the session through
// kl_clear_source with exit type 6 (-105), 2 (-102), 4 (-104) or 9.
int kl_aoa_init(int vid, int pid, int audio);
// The companion-app step alone on an ADB host already running (kslink-adb prepare):
// choice among the sections, install or update, marker. 0 or a negative code.
int kl_prepare_companion_app(void);
int kl_read_default_section(void);
// The text of "pm list packages", valid until the matching kl_free_packages_lists.
const char* kl_get_packages_lists(int refresh);
void kl_free_packages_lists(void);
int kl_is_apk_installed(const char* package);
int kl_choose_accessory_apk(void);
int kl_check_assistant_version(void);
int kl_prepare_kslink_apk(void);
int kl_install_kslink_apk(void);
int kl_update_sp_kslink_version(void);
// The chosen app section and its identification section (copied, NUL-terminated).
void kl_get_chosen_apk(char* section, int section_size, char* identify, int identify_size);

// --- helper programs (capture by ADB) ---
int kl_prepare_for_kslink(void);
int kl_prepare_for_kslink_adb_copy(void);
int kl_get_cmd_postfix_sets(void);
int kl_check_android_ver(void);
int kl_check_denpendency(void);
int kl_get_local_file_md5(char out[4][KL_MD5_TEXT_SIZE]);
int kl_push_server(const char* local, const char* remote);
int kl_check_cmds(void);
int kl_push_cmds(int bits);
int kl_prepare_cmds(void);
int kl_check_ooomserver(void);
int kl_check_oms_monitor(void);
int kl_push_ooomserver(void);
int kl_push_oms_monitor(void);
int kl_prepare_ooomserver(void);
int kl_start_oms_monitor(void);
int kl_stop_oms_monitor(void);
int kl_stop_ooomserver(void);
int kl_aoa_start_ooomserver(const char* path);
int kl_start_dex(void);
// MD5 of a file as 32 upper-case hexadecimal digits and a terminator (33 bytes).
int md5sum(const char* name, char* out);
// After the ADB host's stop: joins the threads of the watchdog's and the capture server's
// starts (they end with the shell they wait in).
void kl_prepare_threads_join(void);
// Clears the provisioning state (SDK level -1, nothing verified, no postfix chosen).
void kl_provision_reset(void);
int kl_get_android_sdk_ver(void);
int kl_get_verified_mask(void);

// --- the provisioning thread of a session ---
// Starts adb_thread and its time limit for the current accessory: 0, or -1 while one runs.
int kl_start_adb_thread(void);
// Ends a running provisioning (its ADB waits are cut short) and joins its threads.
void kl_stop_adb_thread(void);
int kl_adb_thread_running(void);
// The capture-server choice the app's status carried (word 84), 0..4.
void kl_set_capture_server_index(int index);

}  // extern "C"

namespace kslink {

// Timers of the preparation. The product keeps these values; tests shorten them.
struct PrepareTimings {
  std::atomic<int> adb_limit_ms{20000};              // adb_thread's whole time limit
  std::atomic<int> watchdog_limit_ms{15000};         // the watchdog's start
  std::atomic<int> watchdog_wait_ms{1000};           // wait for a start thread's end
  std::atomic<int> stop_check_ms{100};               // between the checks of a stopped watchdog
  std::atomic<int> stop_checks{50};                  // checks before the stop counts as failed
  std::atomic<int> server_attempts{50};              // capture-server starts
  std::atomic<int> server_wait_ms{100};              // after each capture-server start
  std::atomic<int> capture_screen_timeout_ms{5000};  // no frame after provisioning: restart
};
PrepareTimings& prepare_timings();

// One timed step of the preparation ("kslink prepare", "kslink kl_check_android_ver", ...).
struct PrepareStep {
  std::string name;
  double ms = 0;
};
// The steps timed since the last call (oldest first); at most a few hundred are kept.
std::vector<PrepareStep> take_prepare_steps();

// Files pushed and shell commands run by the preparation since the last call (tests and
// the demo show what was done).
std::vector<std::string> take_pushed_files();

}  // namespace kslink
