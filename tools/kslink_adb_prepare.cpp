/*
 * Runs the two phone-preparation commands on an ADB host that is already connected, and turns the
 * library's results into printed lines and exit statuses. The caller first checks the arguments
 * with prepare_arguments_ok, since provision relies on that check when it reads them. Each command
 * makes its kl_ call, then asks at once whether a failure was caused by the phone going away, and
 * prints the recorded files and steps before its verdict. run_prepare_command stops the ADB host
 * and joins the preparation threads whichever way the command ended.
 */
#include "tools/kslink_adb_prepare.h"

#include <cstdio>
#include <mutex>
#include <string>

#include "libaoa/usb_aoa_adb.h"
#include "libkslink/ks_link.h"
#include "libkslink/ks_link_prepare.h"
#include "libkslink/ks_link_session.h"

namespace kslink_adb {
namespace {

const char* status_text(int status) {
  switch (status) {
    case KSLINK_STATUS_APK_PUSH:
      return "app push starts";
    case KSLINK_STATUS_APK_INSTALLED:
      return "app installed";
    case KSLINK_STATUS_APK_FAILED:
      return "app install failed";
    default:
      return "status";
  }
}

// A phone that went away in the middle fails every step after it: that is the one line,
// whichever step it broke, with kslink-adb's status 3 as for its other commands. Read
// when the command failed, before the ADB host stops.
// Empty while the phone is there.
std::string phone_gone() {
  const adb::LastError e = adb::last_error();
  if (e.kind != adb::ErrorKind::kNoDevice) return {};
  return e.text.empty() ? "no device" : e.text;
}

int fail_gone(const std::string& text) {
  std::fprintf(stderr, "kslink-adb: error: %s\n", text.c_str());
  return kPhoneGone;
}

void on_status(int status, int) { std::printf("status %d: %s\n", status, status_text(status)); }

void print_record() {
  for (const auto& file : kslink::take_pushed_files()) std::printf("pushed %s\n", file.c_str());
  for (const auto& step : kslink::take_prepare_steps()) {
    std::printf("step %s: %.1f ms\n", step.name.c_str(), step.ms);
  }
}

int prepare() {
  // The callback is set only around this command and removed before the verdict is printed.
  kl_set_connect_status_cbk(on_status);
  const int ret = kl_prepare_companion_app();
  const std::string gone = ret != 0 ? phone_gone() : std::string();
  char section[128], identify[128];
  kl_get_chosen_apk(section, sizeof section, identify, sizeof identify);
  std::printf("app section [%s], identification [%s]\n", section, identify);
  print_record();
  kl_set_connect_status_cbk(nullptr);
  if (ret == 0) {
    std::printf("companion app ready\n");
    return 0;
  }
  // A lost phone takes precedence over the return code, which would otherwise blame the install.
  if (!gone.empty()) return fail_gone(gone);
  std::fprintf(stderr, "kslink-adb: error: %s (%d)\n",
               ret == KSLINK_ERROR_CODE_OLDER_SDK ? "the phone is too old for the app"
                                                  : "the app's install failed",
               ret);
  return ret == KSLINK_ERROR_CODE_OLDER_SDK ? kPhoneTooOld : kInstallFailed;
}

int provision(const std::vector<std::string>& args) {
  kslink::AdbCopy copy;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--copy") {
      // Reads the next argument without a bounds check: prepare_arguments_ok has made sure that a
      // folder name follows. A longer name is cut to kPathMax.
      copy.copy = 1;
      copy.path = args[++i].substr(0, kslink::AdbCopy::kPathMax);
    }
  }
  bool busybox = false, dex = false;
  for (const auto& a : args) {
    busybox = busybox || a == "--busybox";
    dex = dex || a == "--dex";
  }
  int ret;
  kl_provision_reset();
  if (copy.copy == 1) {
    copy.busybox = busybox ? 0 : 1;  // the phone's flag 0 asks for the prefix
    copy.dex = dex ? 1 : 0;
    {
      kslink::LinkSession& s = kslink::session();
      // The inner block releases the mutex before the copy pipeline starts, so the lock is not
      // held for the whole run.
      std::lock_guard<std::mutex> lock(s.adb_copy_mutex);
      s.adb_copy = copy;
    }
    std::printf("copy path: helpers from %s%s%s\n", copy.path.c_str(),
                busybox ? ", busybox commands" : "", dex ? ", dex" : "");
    ret = kl_prepare_for_kslink_adb_copy();
  } else {
    ret = kl_prepare_for_kslink();
    std::printf("SDK level %d, verified mask %d\n", kl_get_android_sdk_ver(),
                kl_get_verified_mask());
  }
  const std::string gone = ret != 0 ? phone_gone() : std::string();
  adb_kill_server();
  // The threads are joined before print_record, so that steps they add are in the record.
  kl_prepare_threads_join();
  print_record();
  if (ret == 0) {
    std::printf("capture helpers running\n");
    return 0;
  }
  if (!gone.empty()) return fail_gone(gone);
  std::fprintf(stderr, "kslink-adb: error: provisioning failed (%d)\n", ret);
  return ret == KSLINK_ERROR_CODE_WATCHDOG_DOWN ? kWatchdogDown : 1;
}

}  // namespace

bool prepare_arguments_ok(const std::string& command, const std::vector<std::string>& args) {
  // Examples: provision alone and "--copy DIR --dex" pass; "--dex" alone fails at the last line,
  // and "--copy" without a folder fails in the loop.
  if (command == "prepare") return args.empty();
  if (command != "provision") return false;
  bool copy = false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--copy" && i + 1 < args.size() && !args[i + 1].empty()) {
      copy = true;
      ++i;
    } else if (args[i] != "--busybox" && args[i] != "--dex") {
      return false;
    }
  }
  // --busybox and --dex belong to the copy path.
  return copy || args.empty();
}

int run_prepare_command(const std::string& command, const std::vector<std::string>& args) {
  const int ret = command == "prepare" ? prepare() : provision(args);
  // For prepare this is the first stop; provision has already done both calls, and they are
  // repeated here.
  adb_kill_server();
  kl_prepare_threads_join();
  std::fflush(stdout);
  return ret;
}

}  // namespace kslink_adb
