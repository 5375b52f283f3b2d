// The logging functions every module calls; they forward to the process-wide LogState.
#include "libkslink_utils/src/kslink_util_log.h"

#include <cstdarg>
#include <cstdlib>
#include <string>
#include <string_view>

#include "libkslink_utils/src/kslink_log_state.h"
#include "libkslink_utils/src/kslink_util_cfg.h"

namespace {

using kslink::utils::process_log_state;

// A fixed path placed below KSLINK_ROOT (default "/"), with '\' turned into '/'.
std::string below_root(std::string_view path) {
  // KSLINK_ROOT set to an empty string counts as unset, so the root stays "/".
  const char* root = std::getenv("KSLINK_ROOT");
  std::string joined = (root != nullptr && root[0] != '\0') ? root : "/";
  joined.push_back('/');
  for (char c : path) joined.push_back(c == '\\' ? '/' : c);
  std::string out;
  // Runs of slashes shrink to one: root "/" and "/Temp/SDKforKSlink.log" join as
  // "///Temp/SDKforKSlink.log" and come out as "/Temp/SDKforKSlink.log".
  for (char c : joined) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  return out;
}

int log_initialize() {
  char* path = kslink_cfg_path();
  // The read functions reject a null file before they copy a default, which would leave flag empty
  // and the level 0. A non-null string gets past that check.
  const char* file = path != nullptr ? path : "";
  char log_path[128] = {};
  char flag[128] = {};
  const bool have_log_path = kslink_cfg_read_string("libforkslink", "log_path", log_path,
                                                    sizeof log_path, nullptr, file) == 1;
  kslink_cfg_read_string("libforkslink", "logPrint_Flag", flag, sizeof flag, "2", file);
  std::free(path);

  // A missing flag reads as "2": standard output with mask 255. Text that is not a number gives 0
  // and so takes the default branch with mask 0.
  switch (std::atoi(flag)) {
    case 1: {
      const std::string sink = have_log_path ? log_path : below_root("/Temp/SDKforKSlink.log");
      return kslink_log_init(sink.c_str(), 255);
    }
    case 2:
      return kslink_log_init(nullptr, 255);
    default:
      return kslink_log_init(nullptr, 0);
  }
}

}  // namespace

extern "C" {

int kslink_log_init(const char* path, unsigned int level) {
  try {
    return process_log_state().init(path, level);
  } catch (...) {
    // No exception may cross into C callers, so a throw ends as the same -1 that a log file which
    // cannot be opened gives.
    return -1;
  }
}

void kslink_log_deinit(void) {
  try {
    process_log_state().deinit();
  } catch (...) {
  }
}

int kslink_log(int level, const char* module, const char* file, int line, const char* function,
               const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = 0;
  // The throw is caught here so that va_end runs on both paths.
  try {
    n = process_log_state().vlog(level, module, file, line, function, format, args);
  } catch (...) {
    n = 0;
  }
  va_end(args);
  return n;
}

unsigned int kslink_log_module_mask(const char* module) {
  try {
    return process_log_state().module_mask(module);
  } catch (...) {
    return 0;
  }
}

int LogInitialize(void) {
  try {
    return log_initialize();
  } catch (...) {
    return -1;
  }
}

int kslink_time_begin(const char* name) {
  try {
    return process_log_state().time_begin(name);
  } catch (...) {
    return -1;
  }
}

void kslink_time_end(const char* name, int slot) {
  try {
    process_log_state().time_end(name, slot);
  } catch (...) {
  }
}

}  // extern "C"
