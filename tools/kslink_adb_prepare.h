// kslink-adb's phone-preparation commands, run on an ADB host already connected:
//   prepare                                the companion-app step (choice, install or
//                                          update, version marker), no accessory switch
//   provision [--copy DIR [--busybox] [--dex]]
//                                          the helper pipeline, or the copy path from the
//                                          phone's folder DIR (--busybox: the commands
//                                          with the "busybox " prefix; --dex: start the
//                                          dex instead of the watchdog)
#pragma once

#include <string>
#include <vector>

namespace kslink_adb {

// Exit statuses of these commands (3 is kslink-adb's own).
enum PrepareExit {
  kPhoneGone = 3,      // kslink-adb's "no device": the phone went away in the middle
  kInstallFailed = 7,  // the app's push, check or install failed (status 7)
  kPhoneTooOld = 8,    // the package manager said INSTALL_FAILED_OLDER_SDK
  kWatchdogDown = 9,   // the phone-side watchdog did not come up
};

constexpr const char* kPrepareUsage =
    "  prepare                    choose, install or update the companion app as the\n"
    "                             head unit does before the accessory switch (settings\n"
    "                             of KSLINK_CONF)\n"
    "  provision [--copy DIR [--busybox] [--dex]]\n"
    "                             check, push and start the capture helpers (or copy\n"
    "                             them from the phone's folder DIR: --busybox prefixes\n"
    "                             the commands with \"busybox \", --dex starts the dex)\n";
constexpr const char* kPrepareExitText =
    "prepare and provision: 7 the app's install failed, 8 the phone is too old for the\n"
    "app, 9 the phone-side watchdog did not come up; a phone that goes away in the middle\n"
    "gives 3.\n";

// True when the arguments fit the command.
bool prepare_arguments_ok(const std::string& command, const std::vector<std::string>& args);
// Runs the command on the connected phone; prints its steps; the exit status. The ADB
// host is stopped on return.
int run_prepare_command(const std::string& command, const std::vector<std::string>& args);

}  // namespace kslink_adb
