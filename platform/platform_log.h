// Logging for the platform layer: checks the module's level before formatting.
#pragma once

#include "libkslink_utils/src/kslink_util_log.h"

// A level that is masked off skips the logging call, so its arguments are not evaluated and must
// carry no needed side effects. The do/while(0) keeps the macro one statement under an unbraced
// if.
#define PLATFORM_LOG(level, ...)                              \
  do {                                                        \
    if ((kslink_log_module_mask("kslink") & (level)) != 0u) { \
      KSLINK_LOG_AT((level), "kslink", __VA_ARGS__);          \
    }                                                         \
  } while (0)

#define PLATFORM_ERROR(...) PLATFORM_LOG(KSLINK_LOG_LEVEL_ERROR, __VA_ARGS__)
#define PLATFORM_WARNING(...) PLATFORM_LOG(KSLINK_LOG_LEVEL_WARNING, __VA_ARGS__)
