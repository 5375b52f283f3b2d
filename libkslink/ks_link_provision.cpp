// The helper programs' pipeline: the postfix table, the phone's SDK level (trying the
// getsdkver builds in table order), the MD5 check of what the phone holds, and the pushes
// of the tools and capture programs whose MD5 differs.
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "libkslink/ks_link_log.h"
#include "libkslink/ks_link_prepare.h"
#include "libkslink/ks_link_prepare_util.h"
#include "platform/platform.h"

namespace kslink::prep {
namespace {

constexpr int kPostfixMax = 16;
// Counts the terminator, so a postfix has at most 15 characters, the underscore included.
constexpr int kPostfixText = 16;
constexpr int kLevelMax = 32767;
constexpr int kOutputSize = 1024;

// The four programs in the order of the MD5 check.
struct Checked {
  int bit;
  const char* phone_name;
};
// The index in this table is also the row of the MD5 array that kl_get_local_file_md5 fills and
// kl_check_denpendency compares, so both must walk it in the same order. The four bits add up to
// KL_MD5_ALL: 4 + 32 + 8 + 16 = 60.
constexpr Checked kChecked[4] = {
    {KL_MD5_FINDPIDS, "findpids"},
    {KL_MD5_OMSM_CHECK, "omsm_check"},
    {KL_MD5_OMS_MONITOR, "oms_monitor"},
    {KL_MD5_OOOMSERVER, "ooomserver"},
};

std::string services_path() { return cfg("files_path", "services_path", "/tmp", 128); }

// The head-unit file of a checked program for the current phone.
std::string local_name(int bit) {
  ProvisionState& s = state();
  switch (bit) {
    case KL_MD5_FINDPIDS:
      return "findpids" + s.postfix();
    case KL_MD5_OMSM_CHECK:
      return "omsm_check" + s.postfix();
    case KL_MD5_OMS_MONITOR:
      return "oms_monitor" + std::to_string(s.sdk.load());
    default:
      return "ooomserver" + std::to_string(s.sdk.load());
  }
}

// The word stands for an open end of a range. Other text goes through atoi, so text without a
// leading number counts as 0.
int parse_level(const char* text, const char* word, int word_value) {
  return std::strcmp(text, word) == 0 ? word_value : std::atoi(text);
}

// The process id after "findpids:" in a findpids output, 0 when none.
int pid_in(const std::string& out) {
  const size_t at = out.find("findpids:");
  int pid = 0;
  if (at == std::string::npos || std::sscanf(out.c_str() + at, "findpids:%d", &pid) != 1) return 0;
  return pid;
}

// Runs findpids for a program and signals the process it names: 0 when there was none or
// it was signalled (*pid gets its id), -1 when a shell call failed.
int signal_program(const char* program, int* pid) {
  std::string out;
  int ret = shell(phone_path("findpids") + " " + program, &out, kOutputSize);
  if (ret != 0) {
    KL_LOG_E("if_aoa_adb_shell error:%d!\n", ret);
    return -1;
  }
  *pid = pid_in(out);
  if (*pid == 0) return 0;
  ret = shell("kill -USR1 " + std::to_string(*pid), &out, kOutputSize);
  if (ret != 0) {
    KL_LOG_E("if_aoa_adb_shell error:%d!\n", ret);
    return -1;
  }
  return 0;
}

}  // namespace

// Checks whether the phone's output says the watchdog runs: 1 yes, 0 no, -1 shell failure.
int watchdog_running() {
  std::string out;
  const int ret = shell(phone_path("omsm_check"), &out, kOutputSize);
  if (ret != 0) {
    KL_LOG_E("if_aoa_adb_shell error:%d!\n", ret);
    return -1;
  }
  // Any output without the OK text counts as not running; only a failed shell call gives -1.
  return out.find("omsm_check:OK") != std::string::npos ? 1 : 0;
}

}  // namespace kslink::prep

using kslink::prep::cfg;
using kslink::prep::phone_path;
using kslink::prep::shell;
using kslink::prep::state;

// Splits the table at ';' into name:min:max entries and keeps up to 16 well-formed ones. The
// default "pie:16:MAX" becomes postfix "_pie" for levels 16 to 32767. Malformed entries are
// skipped, and -1 is returned when none is left.
int kl_get_cmd_postfix_sets(void) {
  const std::string table = cfg("global_cfg", "cmd_postfix", "pie:16:MAX", 1024);
  std::vector<kslink::prep::Postfix> entries;
  size_t start = 0;
  for (int i = 0; start <= table.size() && entries.size() < kslink::prep::kPostfixMax; ++i) {
    size_t end = table.find(';', start);
    if (end == std::string::npos) end = table.size();
    const std::string entry = table.substr(start, end - start);
    start = end + 1;
    KL_LOG_I("icmd_postfix %d: %s.\n", i, entry.c_str());
    char name[16] = {}, min[16] = {}, max[16] = {};
    // Each field takes at most 15 characters, which fits the 16-byte arrays. A longer name or
    // minimum leaves the scan short of its ':' and the entry is dropped.
    if (std::sscanf(entry.c_str(), "%15[^:]:%15[^:]:%15[^:]", name, min, max) == 3 &&
        name[0] != '\0' && min[0] != '\0' && max[0] != '\0') {
      // A 16-byte postfix text: "_" and at most 14 characters of the name.
      // (Built in steps: g++ 12 at -O2 misreads "literal" + temporary as an overlapping copy.)
      std::string postfix = "_";
      postfix += name;
      // A name of 15 characters passes the scan but loses its last one here, because the
      // underscore takes one of the 15 places.
      postfix.resize(std::min(postfix.size(), static_cast<size_t>(kslink::prep::kPostfixText - 1)));
      kslink::prep::Postfix p{postfix, kslink::prep::parse_level(min, "MIN", 0),
                              kslink::prep::parse_level(max, "MAX", kslink::prep::kLevelMax)};
      KL_LOG_I("%s:%d-%d.\n", p.postfix.c_str(), p.min, p.max);
      entries.push_back(std::move(p));
    }
    if (end == table.size()) break;
  }
  KL_LOG_I("final cmd_postfix_num = %d.\n", static_cast<int>(entries.size()));
  const bool any = !entries.empty();
  // Parsing is done before the lock is taken, so readers see either the old table or the complete
  // new one. The old table is replaced even when no entry was usable.
  std::lock_guard<std::mutex> lock(state().mu);
  state().postfixes = std::move(entries);
  return any ? 0 : -1;
}

// Runs getsdkver on the phone and, if it gives no level within the configured limits, pushes the
// next build from the postfix table and calls itself again. With two table entries the tool runs
// at most three times: as found, then after each push. The table must therefore be loaded first by
// kl_get_cmd_postfix_sets.
int kl_check_android_ver(void) {
  kslink::prep::ProvisionState& s = state();
  std::string out;
  int ret = shell(phone_path("getsdkver"), &out, 1024);
  if (ret != 0) return ret;
  KL_LOG_I("kl_check_android_ver, result = %s.\n", out.c_str());
  const size_t at = out.find("sdk_ver");
  int level = 0;
  if (at != std::string::npos && std::sscanf(out.c_str() + at, "sdk_ver:%d", &level) == 1) {
    const std::string min = cfg("global_cfg", "android_sdkver_min", "14", 8);
    const std::string max = cfg("global_cfg", "android_sdkver_max", "25", 8);
    KL_LOG_I("sdkver_min = %s, sdkver_max = %s\n", min.c_str(), max.c_str());
    if (level >= std::atoi(min.c_str()) && level <= std::atoi(max.c_str())) {
      s.sdk = level;
      KL_LOG_I("g_AndroidSDKVer = %d\n", level);
      int index = -1;
      {
        // The lock must end before the log call below, since s.postfix() takes the same
        // non-recursive mutex and would deadlock. Where ranges overlap, the first matching entry
        // wins.
        std::lock_guard<std::mutex> lock(s.mu);
        for (size_t i = 0; i < s.postfixes.size(); ++i) {
          if (level >= s.postfixes[i].min && level <= s.postfixes[i].max) {
            index = static_cast<int>(i);
            break;
          }
        }
      }
      s.postfix_index = index;
      // A level within the limits but outside every table range ends the search at once, because
      // another getsdkver build would not change the table. The level itself is already stored by
      // then.
      if (index < 0) {
        KL_LOG_E("cmd_postfix not found! \n");
        return -1;
      }
      KL_LOG_I("cmd_postfix_index = %d, postfix = %s\n", index, s.postfix().c_str());
      KL_LOG_I("get_android_sdk_ver OK\n");
      return 0;
    }
  }
  const int push_level = s.getsdkver_level.load();
  const auto count = static_cast<int>(s.postfix_count());
  KL_LOG_I("need_push, level = %d, cmd_postfix_num = %d\n", push_level, count);
  if (push_level < count) {
    const std::string local = "getsdkver" + s.postfix_at(static_cast<size_t>(push_level));
    KL_LOG_I("push %s!\n", local.c_str());
    ret = kl_push_server(local.c_str(), "getsdkver");
    if (ret != 0) return ret;
    // The counter selects the build for the nested call and is restored afterwards, so a later
    // call starts again with the first entry.
    ++s.getsdkver_level;
    ret = kl_check_android_ver();
    --s.getsdkver_level;
    return ret;
  }
  KL_LOG_E("no getsdkver_cmd to push!\n");
  return -1;
}

// local is a name within services_path and remote a bare name within the phone folder.
// Build-specific files thus land under a fixed name, for example "findpids_pie" as "findpids",
// which the phone commands rely on.
int kl_push_server(const char* local, const char* remote) {
  if (local == nullptr || remote == nullptr) {
    KL_LOG_E("server == NULL.\n");
    return -1;
  }
  const std::string from = kslink::prep::services_path() + "/" + local;
  const std::string to = phone_path(remote);
  if (kslink::prep::push(from, to) != 0) {
    KL_LOG_E("Push (%s) is Fail.\n", from.c_str());
    return -1;
  }
  return 0;
}

// out must hold 33 bytes: 16 digest bytes give 32 digits plus the terminator. The file is read in
// pieces of 4096 bytes, so its size does not matter for memory.
int md5sum(const char* name, char* out) {
  if (name == nullptr || out == nullptr) {
    std::fputs("usage: md5sum args NULL pointer\n", stderr);
    return -1;
  }
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(name, "rb"), std::fclose);
  if (!file) {
    std::fprintf(stderr, "can't open `%s': %s\n", name, std::strerror(errno));
    return -1;
  }
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return -1;
  unsigned char piece[4096];
  size_t n = 0;
  while ((n = std::fread(piece, 1, sizeof piece, file.get())) > 0) {
    EVP_DigestUpdate(ctx.get(), piece, n);
  }
  // fread returns 0 both at the end of the file and on an error; without this check a partly read
  // file would yield a plausible but wrong MD5.
  if (std::ferror(file.get())) {
    std::fprintf(stderr, "error reading `%s': %s\n", name, std::strerror(errno));
    return -1;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &size);
  for (unsigned int i = 0; i < size && i < 16; ++i)
    std::snprintf(out + 2 * i, 3, "%02X", digest[i]);
  out[32] = '\0';
  return 0;
}

int kl_get_local_file_md5(char out[4][KL_MD5_TEXT_SIZE]) {
  const int verified = state().verified.load();
  const std::string folder = kslink::prep::services_path();
  for (int i = 0; i < 4; ++i) {
    // An empty text marks a program that is already verified and was not hashed. The first
    // unreadable file ends the loop with -1, leaving the later rows untouched.
    out[i][0] = '\0';
    const int bit = kslink::prep::kChecked[i].bit;
    if ((verified & bit) != 0) continue;
    // The MD5 is taken of the very file that a push would send.
    const std::string name = folder + "/" + kslink::prep::local_name(bit);
    KL_LOG_I("get md5 of %s.\n", name.c_str());
    if (md5sum(name.c_str(), out[i]) != 0) return -1;
  }
  return 0;
}

// Compares the MD5 of the programs not yet verified with those the phone reports, and sets a bit
// in verified for each match. A result of 0 means only that the comparison ran; callers read the
// mask to learn what still differs. Negative codes tell which stage failed: -1 local hashes, -2
// first run, -3 push of the tool, -4 second run.
int kl_check_denpendency(void) {
  kslink::prep::ProvisionState& s = state();
  if (s.verified.load() == KL_MD5_ALL) {
    KL_LOG_I("Not Need Check! \n");
    return 0;
  }
  char local[4][KL_MD5_TEXT_SIZE] = {};
  if (kl_get_local_file_md5(local) != 0) {
    KL_LOG_E("kl_get_local_file_md5 fail.\n");
    return -1;
  }
  for (int i = 0; i < 4; ++i) KL_LOG_I("local_file_md5[%d] = %s\n", i, local[i]);
  std::string command = phone_path("kslink_md5") + " ";
  for (const auto& c : kslink::prep::kChecked) {
    // Verified programs are left out, so a second check after the pushes asks only about the rest.
    if ((s.verified.load() & c.bit) == 0) command += std::string(c.phone_name) + " ";
  }
  KL_LOG_I("kslink_md5 cmd: %s \n", command.c_str());
  std::string out;
  if (shell(command, &out, 1024) != 0) {
    KL_LOG_E("%s fail.\n", command.c_str());
    return -2;
  }
  KL_LOG_I("kslink_md5 cmd_ret:%s \n", out.c_str());
  // Without this text the MD5 tool did not start on the phone, so the build for the chosen postfix
  // is pushed and the same command is run again.
  if (out.find("kslink_md5 launched OK!") == std::string::npos) {
    const std::string tool = "kslink_md5" + s.postfix();
    KL_LOG_I("push %s \n", tool.c_str());
    if (kl_push_server(tool.c_str(), "kslink_md5") != 0) {
      KL_LOG_E("push kslink_md5 failed!\n");
      return -3;
    }
    if (shell(command, &out, 1024) != 0) {
      KL_LOG_E("%s repeat fail.\n", command.c_str());
      return -4;
    }
  }
  for (int i = 0; i < 4; ++i) {
    const kslink::prep::Checked& c = kslink::prep::kChecked[i];
    if ((s.verified.load() & c.bit) != 0) continue;
    const size_t at = out.find(c.phone_name);
    if (at == std::string::npos) continue;
    char phone_md5[KL_MD5_TEXT_SIZE] = {};
    // The width of 32 matches the 33-byte buffer with its terminator. A program missing from the
    // output, or one without a value, keeps its bit clear and is pushed later.
    const std::string format = std::string(c.phone_name) + ":%32s";
    if (std::sscanf(out.c_str() + at, format.c_str(), phone_md5) != 1) continue;
    KL_LOG_I("%s md5 = %s\n", c.phone_name, phone_md5);
    // The comparison is case-sensitive; md5sum writes upper-case digits, so the phone's text must
    // use them too.
    if (local[i][0] != '\0' && std::strcmp(phone_md5, local[i]) == 0) {
      s.verified |= c.bit;
      KL_LOG_I("%s md5 check OK!\n", c.phone_name);
    }
  }
  return 0;
}

// Returns the bits of the tools to push, 0 when both are verified and 4 + 32 = 36 when neither is.
// kl_push_cmds takes this mask as its argument.
int kl_check_cmds(void) {
  const int verified = state().verified.load();
  int missing = 0;
  if ((verified & KL_MD5_FINDPIDS) != 0) {
    KL_LOG_I("findpids check OK\n");
  } else {
    KL_LOG_I("findpids check NG\n");
    missing |= KL_MD5_FINDPIDS;
  }
  if ((verified & KL_MD5_OMSM_CHECK) != 0) {
    KL_LOG_I("omsm_check check OK\n");
  } else {
    KL_LOG_I("omsm_check check NG\n");
    missing |= KL_MD5_OMSM_CHECK;
  }
  return missing;
}

int kl_push_cmds(int bits) {
  const std::string postfix = state().postfix();
  for (const char* tool : {"findpids", "omsm_check"}) {
    const int bit = std::strcmp(tool, "findpids") == 0 ? KL_MD5_FINDPIDS : KL_MD5_OMSM_CHECK;
    if ((bits & bit) == 0) continue;
    const std::string local = tool + postfix;
    KL_LOG_I("push %s\n", local.c_str());
    if (kl_push_server(local.c_str(), tool) != 0) return -1;
  }
  return 0;
}

int kl_prepare_cmds(void) {
  const int bits = kl_check_cmds();
  if (bits != 0) {
    KL_LOG_W("cmds files missing! re-push...\n");
    if (kl_push_cmds(bits) != 0) {
      KL_LOG_E("Push cmds fail.\n");
      return -1;
    }
  }
  KL_LOG_I("cmds prepare OK\n");
  return 0;
}

int kl_check_ooomserver(void) { return (state().verified.load() & KL_MD5_OOOMSERVER) ? 0 : -1; }
int kl_check_oms_monitor(void) { return (state().verified.load() & KL_MD5_OMS_MONITOR) ? 0 : -1; }

int kl_push_ooomserver(void) {
  const std::string local = kslink::prep::local_name(KL_MD5_OOOMSERVER);
  KL_LOG_I("push %s\n", local.c_str());
  return kl_push_server(local.c_str(), "ooomserver");
}

int kl_push_oms_monitor(void) {
  const std::string local = kslink::prep::local_name(KL_MD5_OMS_MONITOR);
  KL_LOG_I("push %s\n", local.c_str());
  return kl_push_server(local.c_str(), "oms_monitor");
}

// Each program is stopped before its file is replaced, and a failed stop prevents the push. The
// verified bits are not set here; the second kl_check_denpendency does that from the phone's
// answer.
int kl_prepare_ooomserver(void) {
  if (kl_check_ooomserver() != 0) {
    KL_LOG_I("Ooomserver check NG\n");
    KL_LOG_W("ooomserver files missing! re-push...\n");
    int ret = kl_stop_ooomserver();
    if (ret != 0) KL_LOG_E("kl_stop_ooomserver error!\n");
    if (ret == 0) ret = kl_push_ooomserver();
    if (ret != 0) {
      KL_LOG_E("Push ooomserver fail.\n");
      return -1;
    }
  }
  if (kl_check_oms_monitor() != 0) {
    KL_LOG_I("Ooomserver monitor check NG\n");
    KL_LOG_W("oms monitor files missing! re-push...\n");
    int ret = kl_stop_oms_monitor();
    if (ret != 0) KL_LOG_E("kl_stop_oms_monitor is Fail.\n");
    if (ret == 0) ret = kl_push_oms_monitor();
    if (ret != 0) {
      KL_LOG_E("Push oms monitor fail.\n");
      return -1;
    }
    // Set only after a successful push of the monitor, so it tells a replaced monitor from one
    // that was already up to date.
    state().oms_pushed = 1;
  }
  KL_LOG_I("Ooomserver prepare OK\n");
  return 0;
}

int kl_stop_ooomserver(void) {
  int pid = 0;
  return kslink::prep::signal_program("ooomserver", &pid);
}

// Unlike kl_stop_ooomserver, this waits for the process to go. It sleeps before each check, so the
// default 50 checks of 100 ms allow about 5 seconds plus the time of the shell calls. No process
// found counts as stopped, and a failed check ends the wait with -1.
int kl_stop_oms_monitor(void) {
  int pid = 0;
  if (kslink::prep::signal_program("oms_monitor", &pid) != 0) return -1;
  if (pid == 0) return 0;
  const kslink::PrepareTimings& t = kslink::prepare_timings();
  const int checks = t.stop_checks.load();
  for (int i = 0; i < checks; ++i) {
    platform::sleep_ms(static_cast<uint32_t>(t.stop_check_ms.load()));
    const int running = kslink::prep::watchdog_running();
    if (running < 0) return -1;
    if (running == 0) {
      KL_LOG_I("kill oms_monitor :%d!\n", pid);
      return 0;
    }
  }
  KL_LOG_E("kill oms_monitor(%d) NG!\n", pid);
  return -1;
}

// The order matters: the table feeds the SDK check, the SDK level and postfix choose the files to
// hash, the tools must be present before the servers can be stopped, and the monitor starts last.
int kl_prepare_for_kslink(void) {
  KL_LOG_I("kl_prepare_for_kslink start.\n");
  int ret = kl_get_cmd_postfix_sets();
  if (ret != 0) {
    KL_LOG_E("kl_get_cmd_postfix_sets fail.\n");
    return ret;
  }
  {
    kslink::prep::StepTimer t("kslink kl_check_android_ver");
    ret = kl_check_android_ver();
  }
  if (ret != 0) {
    KL_LOG_E("kl_check_android_ver fail.\n");
    return ret;
  }
  {
    kslink::prep::StepTimer t("kslink kl_check_denpendency");
    // A failure here is only logged: bits left clear make the next steps push those programs
    // again, which costs time but not correctness.
    if (kl_check_denpendency() != 0) KL_LOG_W("kl_check_sp_kslink_version fail.\n");
  }
  {
    kslink::prep::StepTimer t("kslink kl_prepare_cmds");
    ret = kl_prepare_cmds();
  }
  if (ret != 0) {
    KL_LOG_E("kl_prepare_cmds fail.\n");
    return ret;
  }
  {
    kslink::prep::StepTimer t("kslink kl_prepare_ooomserver");
    ret = kl_prepare_ooomserver();
  }
  if (ret != 0) {
    KL_LOG_E("kl_prepare_ooomserver fail.\n");
    return ret;
  }
  {
    kslink::prep::StepTimer t("kslink kl_check_denpendency 2");
    ret = kl_check_denpendency();
  }
  // Everything that differed has been pushed by now, so a mask other than 60 after a completed
  // check means that a file on the phone still does not match.
  if (ret == 0 && state().verified.load() != KL_MD5_ALL) {
    KL_LOG_E("ooomserver md5 check error!\n");
    return -1;
  }
  {
    kslink::prep::StepTimer t("kslink kl_start_oms_monitor");
    ret = kl_start_oms_monitor();
  }
  if (ret != 0) {
    KL_LOG_E("kl_start_oms_monitor error!\n");
    // Only -2 is translated, to -104, so the caller can tell a watchdog that did not come up from
    // other failures.
    return ret == -2 ? KSLINK_ERROR_CODE_WATCHDOG_DOWN : ret;
  }
  return 0;
}
