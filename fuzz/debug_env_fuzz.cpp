// The KSLINK_DEBUG parser: the variable's value is the input (up to its first zero), read
// by a fresh logging state, whose module masks and a logging call are then asked for.
#include <cstdlib>
#include <string>

#include "libkslink_utils/src/kslink_log_state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string value(reinterpret_cast<const char*>(data), size);
  ::setenv("KSLINK_DEBUG", value.c_str(), 1);
  kslink::utils::LogState state;
  if (state.init("/dev/null", 255) == 0) {
    for (const char* module : {"kslink", "aoa", "hid", "UPG_HU", "", "a"})
      state.module_mask(module);
    // The first token's name, as a module would be called.
    const std::string first = value.substr(0, value.find_first_of(":,"));
    state.module_mask(first.c_str());
    state.log(16, first.c_str(), __FILE__, __LINE__, __func__, "%s %d\n", "line", 1);
  }
  state.deinit();
  ::unsetenv("KSLINK_DEBUG");
  return 0;
}
