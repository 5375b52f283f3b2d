// The companion app on the phone: the choice among the configured app sections (which
// also names the identification strings of the accessory switch), the package list, the
// version check with uninstall, the install of the whole APK or of its numbered parts
// joined and checked on the phone, and the version marker.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "libaoa/usb_aoa_adb.h"
#include "libkslink/ks_link_log.h"
#include "libkslink/ks_link_prepare.h"
#include "libkslink/ks_link_prepare_util.h"
#include "libkslink/ks_link_session.h"

namespace kslink::prep {
namespace {

// A section name must be shorter than this to be selected.
constexpr size_t kSectionMax = 128;
constexpr int kPackageListSize = 10240;
constexpr int kOutputSize = 1024;
// Output a phone may make us keep when a command is repeated with a larger buffer.
constexpr int kMaxRepeatOutput = 4 << 20;
// From this SDK level on the APK travels in numbered parts; below it, the APK is pushed whole.
constexpr int kSplitSdkLevel = 28;
constexpr int kMd5Parts = 3;
constexpr int kSdkToolParts = 2;
constexpr int kMaxApkParts = 1000;

// The chosen app section, guarded by the session's identification mutex (the accessory
// switch reads the identification section under it).
std::string g_apk_section = "apk_package";

std::mutex g_list_mutex;  // guards g_list, g_list_valid, g_list_users
std::string g_list;
bool g_list_valid = false;
// Counts kl_get_packages_lists calls not yet matched by kl_free_packages_lists. The cached text is
// dropped when it reaches 0.
int g_list_users = 0;

// Empty pieces are dropped, so "a;;b;" gives "a" and "b", and an empty text gives an empty vector.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(separator, start);
    if (end == std::string::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Both names change under one lock, so a reader holding the mutex cannot see the app section of
// one choice with the identification section of another.
void set_chosen(const std::string& section, const std::string& identify) {
  LinkSession& s = session();
  std::lock_guard<std::mutex> lock(s.identify_mutex);
  g_apk_section = section;
  s.identify_section = identify;
}

std::string chosen_section() {
  std::lock_guard<std::mutex> lock(session().identify_mutex);
  return g_apk_section;
}

// A shell command whose whole output is wanted: repeated once with a buffer of the full
// length when it printed more than `size` bytes (bounded). The ADB result.
int shell_all(const std::string& command, std::string* out, int size, const char* what) {
  int total = 0;
  int ret = shell(command, out, size, &total);
  // The repeat runs the command a second time, so it suits only commands that may run twice. With
  // a size of 10240 and 15000 bytes printed, the second buffer is 15001. Output beyond 4 MiB does
  // not fit the second buffer either.
  if (ret == 0 && total > size) {
    KL_LOG_I("%s retlen (%d) > %d, retry.\n", what, total, size);
    ret = shell(command, out, std::min(total, kMaxRepeatOutput) + 1, &total);
  }
  return ret;
}

// Names outside [A-Za-z0-9._-] are not used as file names as they are.
std::string file_name_safe(std::string text) {
  for (char& c : text) {
    // The cast matters because isalnum is undefined for negative char values. A slash becomes an
    // underscore, so "1.0/b" turns into "1.0_b" and cannot add a directory level to a path.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') c = '_';
  }
  return text;
}

std::string base_name(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Compares the first 32 characters without regard to case, so the file name that md5sum prints
// after the hash does no harm. A shorter text on either side counts as different, so an empty
// configured hash matches nothing.
bool same_md5(const std::string& a, const std::string& b) {
  if (a.size() < 32 || b.size() < 32) return false;
  for (size_t i = 0; i < 32; ++i) {
    if (std::toupper(static_cast<unsigned char>(a[i])) !=
        std::toupper(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Joins numbered parts "PREFIX.N" on the phone into `target` in numeric order and removes
// them. The join's ADB result.
int join_parts(const std::string& prefix, const std::string& target, const char* log_format) {
  std::string out;
  int total = 0;
  // The numeric sort puts part 10 after part 2, where plain name order would put it before. Its
  // key is the text after the first dot of the path. The ".*" stays outside quote() so that the
  // phone's shell expands it; because it needs a dot, a target named like the prefix itself is not
  // among the inputs.
  const int ret = shell("ls -1 " + quote(prefix) + ".*|sort -nk 2 -t.|xargs cat >" + quote(target),
                        &out, kOutputSize, &total);
  KL_LOG_I(log_format, target.c_str(), total);
  shell("rm " + quote(prefix) + ".*", nullptr, kOutputSize);
  return ret;
}

// Pushes `count` numbered parts "LOCAL.N" as "REMOTE.N"; false at the first failure.
bool push_parts(const std::string& local, const std::string& remote, int count) {
  // Parts are numbered from 1, so a count of 3 pushes ".1", ".2" and ".3". Parts already pushed
  // stay on the phone when a later one fails.
  for (int i = 1; i <= count; ++i) {
    // Built in steps: g++ 12 at -O2 misreads "literal" + temporary as an overlapping copy.
    std::string n = ".";
    n += std::to_string(i);
    if (push(local + n, remote + n) != 0) {
      KL_LOG_E("Push(%s) is fail.\n", (local + n).c_str());
      return false;
    }
  }
  return true;
}

// The phone's SDK level for the install: getprop, or the SDK tool pushed in parts.
int phone_sdk_level(const std::string& services) {
  std::string out;
  int level = 0;
  int ret = shell("getprop ro.build.version.sdk", &out, kOutputSize);
  if (ret == 0) {
    std::sscanf(out.c_str(), "%d", &level);
    KL_LOG_I("sdkver = %d\n", level);
    return level;
  }
  KL_LOG_E("getprop ro.build.version.sdk failed,ret = %d\n", ret);
  const std::string tool = phone_path("getsdkver");
  // The path is joined without a separator, so services must end with a slash;
  // kl_install_kslink_apk adds it.
  if (!push_parts(services + "getsdkver/getsdkver", tool, kSdkToolParts)) return 0;
  join_parts(tool, tool, "getsdkver catting ##########%s,retrelen = %d\n");
  shell("chmod 777 " + tool, nullptr, kOutputSize);
  ret = shell(tool, &out, kOutputSize);
  if (ret != 0) {
    KL_LOG_E("getsdkver failed,ret = %d\n", ret);
    return 0;
  }
  // The scan starts at the marker, so text printed before it is skipped: "sdk_ver:30" gives 30.
  // Without a number after the colon, level stays 0.
  if (const size_t at = out.find("sdk_ver"); at != std::string::npos) {
    std::sscanf(out.c_str() + at, "sdk_ver:%d", &level);
  }
  KL_LOG_I("sdkver = %d\n", level);
  return level;
}

// The phone's MD5 of `target` by its own MD5 tool, pushed in parts. Empty on failure.
std::string md5_by_tool(const std::string& services, const std::string& target) {
  const std::string tool = phone_path("kslink_md5");
  if (!push_parts(services + "kslink_md5/kslink_md5", tool, kMd5Parts)) return {};
  join_parts(tool, tool, "cattting ########## %s,retrelen = %d\n");
  shell("chmod 777 " + tool, nullptr, kOutputSize);
  // The tool gets the bare file name, not the path, and its answer is looked up under the same
  // name.
  const std::string name = base_name(target);
  std::string out;
  const int ret = shell(tool + " " + quote(name), &out, kOutputSize);
  // The tool's banner, with one blank or two before "OK!".
  if (ret != 0 || (out.find("kslink_md5 launched OK!") == std::string::npos &&
                   out.find("kslink_md5 launched  OK!") == std::string::npos)) {
    KL_LOG_E("#####get md5 failed,ret = %d\n", ret);
    return {};
  }
  // Takes the line from "NAME:" to its end and returns up to 32 characters after the last colon.
  // For "KSLink.apk:" followed by a hash, that is the hash. The search for the colon cannot fail,
  // because the line begins with a name and a colon.
  const size_t at = out.find(name + ":");
  if (at == std::string::npos) return {};
  const size_t line_end = out.find('\n', at);
  const std::string line = out.substr(at, line_end == std::string::npos ? line_end : line_end - at);
  KL_LOG_I("#####retcahr_pointer = %s\n", line.c_str());
  return line.substr(line.rfind(':') + 1, 32);
}

}  // namespace
}  // namespace kslink::prep

using kslink::prep::cfg;
using kslink::prep::phone_path;
using kslink::prep::quote;
using kslink::prep::shell;

// Selects the first listed section as the default and returns how many names the list holds, which
// tells the caller whether there is a choice to make. With an empty list or an overlong first name
// the earlier selection stays.
int kl_read_default_section(void) {
  const std::string list = cfg("accessory_apk", "apk_info", "apk_package", 2048);
  const auto names = kslink::prep::split(list, ';');
  if (!names.empty() && names[0].size() < kslink::prep::kSectionMax) {
    const std::string identify = cfg(names[0].c_str(), "aoa_identify", "aoa_identify", 128);
    kslink::prep::set_chosen(names[0], identify);
  }
  char section[128], identify[128];
  kl_get_chosen_apk(section, sizeof section, identify, sizeof identify);
  KL_LOG_I("default section: [%s, %s], section num = %d \n", section, identify,
           static_cast<int>(names.size()));
  return static_cast<int>(names.size());
}

// Copies the pair under the mutex. A null pointer or a size of 0 skips that output, and a name too
// long for its buffer is cut but still terminated.
void kl_get_chosen_apk(char* section, int section_size, char* identify, int identify_size) {
  kslink::LinkSession& s = kslink::session();
  std::lock_guard<std::mutex> lock(s.identify_mutex);
  if (section != nullptr && section_size > 0) {
    std::snprintf(section, static_cast<size_t>(section_size), "%s",
                  kslink::prep::g_apk_section.c_str());
  }
  if (identify != nullptr && identify_size > 0) {
    std::snprintf(identify, static_cast<size_t>(identify_size), "%s", s.identify_section.c_str());
  }
}

// Fetches the list only when none is cached or refresh is 1, and counts the caller as a user, so
// each call needs one kl_free_packages_lists. The returned pointer refers to the shared text: a
// refresh or the last free invalidates it.
const char* kl_get_packages_lists(int refresh) {
  std::lock_guard<std::mutex> lock(kslink::prep::g_list_mutex);
  if (refresh == 1 && kslink::prep::g_list_valid) {
    KL_LOG_I("update packages_lists\n");
    kslink::prep::g_list_valid = false;
  }
  if (!kslink::prep::g_list_valid) {
    std::string out;
    // The mutex stays held during the ADB command, so other users of the list wait for it. A
    // failed command is cached as an empty list, and every package then counts as not installed
    // until the list is fetched again.
    if (kslink::prep::shell_all("pm list packages", &out, kslink::prep::kPackageListSize,
                                "adb_shell3") != 0) {
      out.clear();
    }
    kslink::prep::g_list = std::move(out);
    kslink::prep::g_list_valid = true;
    KL_LOG_I("get packages_lists\n");
  }
  ++kslink::prep::g_list_users;
  KL_LOG_I("get packages_lists [%d]\n", kslink::prep::g_list_users);
  return kslink::prep::g_list.c_str();
}

void kl_free_packages_lists(void) {
  std::lock_guard<std::mutex> lock(kslink::prep::g_list_mutex);
  // The check keeps a surplus free from driving the count below 0.
  if (kslink::prep::g_list_users > 0) --kslink::prep::g_list_users;
  if (kslink::prep::g_list_users == 0 && kslink::prep::g_list_valid) {
    kslink::prep::g_list.clear();
    kslink::prep::g_list_valid = false;
    KL_LOG_I("free packages_lists\n");
  }
  KL_LOG_I("free packages_lists [%d]\n", kslink::prep::g_list_users);
}

// Looks only at the cached list and does not fetch it. The caller must hold a list from
// kl_get_packages_lists, or the answer is 0.
int kl_is_apk_installed(const char* package) {
  bool installed = false;
  if (package != nullptr && *package != '\0') {
    std::lock_guard<std::mutex> lock(kslink::prep::g_list_mutex);
    // A whole line "package:NAME": a longer package name that starts alike is another app.
    for (const std::string& line : kslink::prep::split(kslink::prep::g_list, '\n')) {
      // Trailing carriage returns and blanks are stripped first, since the comparison needs the
      // whole line to be equal.
      std::string name = line;
      while (!name.empty() && (name.back() == '\r' || name.back() == ' ')) name.pop_back();
      if (name == std::string("package:") + package) installed = true;
    }
  }
  KL_LOG_I(installed ? "Apk[%s] installed.\n" : "Apk[%s] not installed.\n",
           package != nullptr ? package : "");
  return installed ? 1 : 0;
}

// Picks the first section whose package is installed, otherwise the first with need2install "1".
// If A is installable but absent and B is installed, B wins although A is listed first. With
// neither, the earlier selection stays. The caller must have fetched the package list; this
// function gives that use back.
int kl_choose_accessory_apk(void) {
  const std::string list = cfg("accessory_apk", "apk_info", "", 2048);
  std::string installed, installable;
  for (const std::string& name : kslink::prep::split(list, ';')) {
    // An overlong name ends the scan, so the names after it are not considered either.
    if (name.size() >= kslink::prep::kSectionMax) break;
    const std::string package = cfg(name.c_str(), "package", "com.brevant.kslink", 128);
    const std::string need = cfg(name.c_str(), "need2install", "1", 2);
    if (installed.empty() && kl_is_apk_installed(package.c_str())) installed = name;
    if (installable.empty() && need == "1") installable = name;
  }
  const std::string chosen = !installed.empty() ? installed : installable;
  if (!chosen.empty()) {
    const std::string identify = cfg(chosen.c_str(), "aoa_identify", "aoa_identify", 128);
    kslink::prep::set_chosen(chosen, identify);
    KL_LOG_I("choose accessory_apk section: [%s, %s]\n", chosen.c_str(), identify.c_str());
  }
  kl_free_packages_lists();
  return 0;
}

// Returns 1 when the configured version is newer than the phone's, 0 when it is not or no version
// was found, and -1 when the command failed. The values come from the section apk_package,
// whichever section was chosen.
int kl_check_assistant_version(void) {
  const std::string code = cfg("apk_package", "apk_versioncode", "40", 16);
  const std::string package =
      cfg("apk_package", "package", "com.brevant.qiv.intltoveraassistant", 128);
  const std::string command = "dumpsys package " + quote(package);
  std::string out;
  if (kslink::prep::shell_all(command, &out, kslink::prep::kOutputSize, "adb_shell3") != 0) {
    KL_LOG_E("%s is fail.\n", command.c_str());
    return -1;
  }
  const size_t at = out.find("versionCode=");
  // No version in the output is not an error here; kl_prepare_kslink_apk then decides by the
  // package list.
  if (at == std::string::npos) return 0;
  std::string version;
  // 12 is the length of "versionCode=". Digits are taken up to the first other character, at most
  // 15, which fits a long long. "versionCode=39 minSdk" gives 39, and a configured 40 then asks
  // for an update.
  for (size_t i = at + 12;
       i < out.size() && version.size() < 15 && std::isdigit(static_cast<unsigned char>(out[i]));
       ++i) {
    version += out[i];
  }
  KL_LOG_I("apk_versioncode = %s\n", code.c_str());
  KL_LOG_I("version = %s\n", version.c_str());
  if (std::atoll(code.c_str()) <= std::atoll(version.c_str())) {
    KL_LOG_I("not need update apk\n");
    return 0;
  }
  KL_LOG_I("need update apk\n");
  return 1;
}

// Gets the APK onto the phone whole or in parts, installs it, and confirms the result from a fresh
// package list. Returns 0, KSLINK_ERROR_CODE_OLDER_SDK when the phone names that reason, or
// KSLINK_ERROR_USB for other failures.
int kl_install_kslink_apk(void) {
  const std::string section = kslink::prep::chosen_section();
  const std::string package = cfg(section.c_str(), "package", "com.brevant.kslink", 128);
  const std::string apk_path = cfg(section.c_str(), "apk_path", "/tmp/KSLink.apk", 128);
  const std::string count_text = cfg("check_phone_apk", "package_count", "1", 16);
  const std::string split_name = cfg("check_phone_apk", "split_package", "", 128);
  const std::string md5_expected = cfg("check_phone_apk", "md5_split_package", "", 128);
  const std::string services = cfg("files_path", "services_path", "/tmp", 128) + "/";
  const std::string apk_name = kslink::prep::base_name(apk_path);
  const std::string target = phone_path(apk_name);

  kslink::prep::report_status(KSLINK_STATUS_APK_PUSH, 0);
  KL_LOG_I("push apk file......\n");
  const int count = std::atoi(count_text.c_str());
  KL_LOG_I("atoi(package_count) = %d\n", count);

  int result = 0;
  const int level = kslink::prep::phone_sdk_level(services);
  if (level < kslink::prep::kSplitSdkLevel) {
    if (kslink::prep::push(apk_path, target) != 0) {
      KL_LOG_E("APK(%s) push failed, ret = %d\n", apk_path.c_str(), -1);
      result = KSLINK_ERROR_USB;
    }
  } else if (count < 1 || count > kslink::prep::kMaxApkParts || split_name.empty()) {
    KL_LOG_E("APK(%s) push failed, ret = %d\n", apk_path.c_str(), -1);
    result = KSLINK_ERROR_USB;
  } else {
    const std::string parts = phone_path(split_name);
    if (!kslink::prep::push_parts(services + "split_apk/" + split_name, parts, count)) {
      KL_LOG_E("APK(%s) push failed, ret = %d\n", apk_path.c_str(), -1);
      result = KSLINK_ERROR_USB;
    } else {
      // The join's own result is not used; an incomplete file shows up in the hash comparison that
      // follows.
      kslink::prep::join_parts(parts, target, "cattting ########## %s,retlen = %d\n");
      std::string out;
      shell("md5sum " + quote(target), &out, 128);
      if (kslink::prep::same_md5(out, md5_expected)) {
        KL_LOG_I("#####equal \n");
      } else {
        // A phone without a usable md5sum ends up here just like a real mismatch, so the hash is
        // taken again with the pushed tool before the APK is given up.
        KL_LOG_W("#####md5 failed,push kslink_md5.\n");
        const std::string by_tool = kslink::prep::md5_by_tool(services, target);
        if (by_tool.empty()) {
          result = KSLINK_ERROR_USB;
        } else if (kslink::prep::same_md5(by_tool, md5_expected)) {
          KL_LOG_I("#####equal \n");
        } else {
          KL_LOG_E("#####APK(%s)push failed,ret = %d\n", apk_path.c_str(), -1);
          result = KSLINK_ERROR_USB;
        }
      }
    }
  }

  if (result == 0) {
    KL_LOG_I("apk install......\n");
    std::vector<char> out(kslink::prep::kOutputSize, '\0');
    int total = 0;
    int ret = if_aoa_adb_install(target.c_str(), out.data(), kslink::prep::kOutputSize, &total);
    if (ret != 0) {
      KL_LOG_E("APK(%s) install failed, ret = %d\n", apk_path.c_str(), ret);
      result = KSLINK_ERROR_USB;
    } else {
      // A result of 0 from the install command does not prove that the package is there. The list
      // must be refreshed, because a cached one dates from before the install.
      kl_get_packages_lists(1);
      if (kl_is_apk_installed(package.c_str())) {
        KL_LOG_I("APK install OK!\n");
      } else {
        // The output was cut, and the reason for the failure may lie in the lost part, so the
        // install is run again with room for all of it: 3000 bytes reported give a buffer of 3001.
        if (total > kslink::prep::kOutputSize) {
          KL_LOG_I("if_aoa_adb_install5 retlen (%d) > %d, retry.\n", total,
                   kslink::prep::kOutputSize);
          out.assign(static_cast<size_t>(std::min(total, kslink::prep::kMaxRepeatOutput)) + 1,
                     '\0');
          ret =
              if_aoa_adb_install(target.c_str(), out.data(), static_cast<int>(out.size()), &total);
          if (ret != 0) KL_LOG_E("APK(%s) install failed, ret = %d\n", apk_path.c_str(), ret);
        }
        // strstr and the log need a terminated text, even if the output filled the buffer.
        out.back() = '\0';
        if (ret != 0) {
          result = KSLINK_ERROR_USB;
        } else if (std::strstr(out.data(), "INSTALL_FAILED_OLDER_SDK") != nullptr) {
          KL_LOG_E("APK(%s) install failed: INSTALL_FAILED_OLDER_SDK\n", apk_path.c_str());
          result = KSLINK_ERROR_CODE_OLDER_SDK;
        } else {
          KL_LOG_E("APK(%s) install failed, result = %s\n", apk_path.c_str(), out.data());
          result = KSLINK_ERROR_USB;
        }
      }
      kl_free_packages_lists();
    }
  }
  kslink::prep::report_status(result == 0 ? KSLINK_STATUS_APK_INSTALLED : KSLINK_STATUS_APK_FAILED,
                              0);
  // The pushed APK is removed after success and failure alike, and the outcome of the removal does
  // not change the result.
  if_aoa_adb_rm(target.c_str());
  return result;
}

// The version is recorded in the name of an empty file, such as "kslink_ver1.0". It is made safe
// first because it becomes part of a local and a phone path.
int kl_update_sp_kslink_version(void) {
  const std::string version = kslink::prep::file_name_safe(cfg("global_cfg", "version", "1.0", 16));
  const std::string tmp = cfg("files_path", "tmp_path", "/tmp", 128);
  const std::string name = "kslink_ver" + version;
  // Old markers go first so that two versions do not stand side by side. If the removal fails, no
  // new marker is pushed.
  int ret = shell("rm " + phone_path("kslink_ver") + "*", nullptr, 1024);
  if (ret != 0) {
    KL_LOG_E("rm kslink_ver is fail.\n");
  } else {
    const std::string local = tmp + "/" + name;
    // The temporary stream creates or empties the file and closes it at the end of the condition,
    // before the push reads it.
    if (!std::ofstream(local, std::ios::binary | std::ios::trunc)) {
      KL_LOG_E("fopen %s error.\n", local.c_str());
      ret = -1;
    } else if (kslink::prep::push(local, phone_path(name), 0) != 0) {
      KL_LOG_E("Push(%s) is fail.\n", local.c_str());
      ret = -1;
    }
  }
  if (ret != 0) {
    KL_LOG_E("Update sp config NG\n");
    return -1;
  }
  KL_LOG_I("Update sp kslink_ver OK\n");
  return 0;
}

// Three ways through: nothing to do when the section does not ask for an install, uninstall and
// install when the version is outdated, or install only when the package is absent. A failed
// version check (-1) takes the last way, like 0.
int kl_prepare_kslink_apk(void) {
  const std::string section = kslink::prep::chosen_section();
  const std::string need = cfg(section.c_str(), "need2install", "1", 2);
  const std::string package = cfg(section.c_str(), "package", "com.brevant.kslink", 128);
  if (need != "1") {
    KL_LOG_I("Let phone to confirm if the apk is or not install......\n");
    return 0;
  }
  KL_LOG_I("this platform need to install apk! \n");
  const int update = kl_check_assistant_version();
  if (update == 1) {
    // The old app is gone once this succeeds, so a failed install afterwards leaves the phone
    // without it.
    int ret = if_aoa_adb_uninstall(package.c_str());
    KL_LOG_I(" uninstall package, ret = %d\n", ret);
    if (ret != 0) {
      KL_LOG_E("APK(%s) update failed,  uninstall failed, ret = %d\n", package.c_str(), ret);
      return KSLINK_ERROR_USB;
    }
    KL_LOG_I(" kl_install_kslink_apk\n");
    ret = kl_install_kslink_apk();
    KL_LOG_I(" kl_install_kslink_apk ret=%d\n", ret);
    if (ret != 0) {
      KL_LOG_E("APK(%s) update failed, ret = %d\n", package.c_str(), ret);
      // The older-SDK code is passed on because kl_aoa_init turns it into KSLINK_EXIT_NONSUPPORT;
      // other failures end as KSLINK_EXIT_FAILURE.
      return ret == KSLINK_ERROR_CODE_OLDER_SDK ? ret : KSLINK_ERROR_USB;
    }
    KL_LOG_I("APK update success......\n");
    // A missing marker is only logged, as the app itself is already updated.
    if (kl_update_sp_kslink_version() != 0) KL_LOG_E("kl_update_sp_kslink_version error!\n");
    return 0;
  }
  int result = 0;
  // This use is held across the install, which takes and returns one of its own. Starting from 0,
  // the count goes 1, 2, 1 and back to 0 at the free below.
  kl_get_packages_lists(0);
  if (kl_is_apk_installed(package.c_str())) {
    KL_LOG_I("APK already installed......\n");
  } else {
    const int ret = kl_install_kslink_apk();
    if (ret != 0) {
      KL_LOG_E("APK(%s) install failed, ret = %d\n", package.c_str(), ret);
      result = ret == KSLINK_ERROR_CODE_OLDER_SDK ? ret : KSLINK_ERROR_USB;
    } else {
      KL_LOG_I("APK install success......\n");
    }
  }
  kl_free_packages_lists();
  return result;
}
