// The demo's ADB steps before the accessory switch: the head unit's key pair (created on
// the first run, in the demo's folder below the runtime folder), the authentication with the simulated user accepting a new key, and one shell
// command with its output.
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "libaoa/usb_aoa.h"
#include "libaoa/usb_aoa_adb.h"
#include "libaoa/usb_aoa_adb_keys.h"
#include "phonesim/phone.h"
#include "platform/platform.h"
#include "tools/demo_common.h"

namespace demo {

namespace {

// The key pair lives in the demo's own private folder, whatever KSLINK_CONF names: a
// configuration given by the caller (or one that does not exist) must not decide where a
// private key is written.
std::string demo_key_dir() {
  const std::string runtime = platform::runtime_dir();
  if (runtime.empty()) return {};
  return (std::filesystem::path(runtime) / "demo" / "key").string();
}

int adb_failed(const char* what) {
  step("adb FAILED: %s: %s", what, adb::last_error().text.c_str());
  adb_kill_server();
  if_usb_close_phone(0);
  return kExitWalkFailed;
}

}  // namespace

int run_adb_steps(phonesim::Phone& phone) {
  const std::string dir = demo_key_dir();
  if (dir.empty()) {
    step("adb FAILED: no private folder for the key");
    return kExitWalkFailed;
  }
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (::chmod(dir.c_str(), 0700) != 0) {
    step("adb FAILED: cannot make the key folder '%s' private", dir.c_str());
    return kExitWalkFailed;
  }
  const std::string key_file = adb::key_file_path(dir);
  const bool existed =
      std::filesystem::exists(key_file) && std::filesystem::exists(key_file + ".pub");
  adb_set_key_dir(dir.c_str());

  if (int r = if_usb_open_phone_with_adb(0); r != 1) {
    step("adb FAILED: open the phone for ADB: %d", r);
    return kExitWalkFailed;
  }
  step("adb: phone opened on its ADB interface");
  const size_t known_before = phone.adbd().registered_keys().size();
  if (adb_start_server() != 0) return adb_failed("authentication");
  step("adb: key pair %s %s", existed ? "reused from" : "created in", dir.c_str());
  step("adb: authenticated, %s", phone.adbd().registered_keys().size() > known_before
                                     ? "the simulated user accepted the new key"
                                     : "the phone knew the key");

  const std::string command = "getprop ro.build.version.release";
  std::string output;
  if (adb::shell(command, output) != 0) return adb_failed("shell");
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
  step("adb: shell \"%s\" printed \"%s\"", command.c_str(), output.c_str());

  adb_kill_server();
  if_usb_close_phone(0);
  step("adb: server stopped, phone closed");
  return kExitOk;
}

}  // namespace demo
