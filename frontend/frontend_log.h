// Logging of the front end: checks the module's level before formatting.
#pragma once

#include "libkslink_utils/src/kslink_util_log.h"

#define FRONTEND_LOG(level, ...)                                     \
  do {                                                               \
    if ((kslink_log_module_mask("libForProcess") & (level)) != 0u) { \
      KSLINK_LOG_AT((level), "libForProcess", __VA_ARGS__);          \
    }                                                                \
  } while (0)

#define FRONTEND_ERROR(...) FRONTEND_LOG(KSLINK_LOG_LEVEL_ERROR, __VA_ARGS__)
#define FRONTEND_DEBUG(...) FRONTEND_LOG(KSLINK_LOG_LEVEL_DEBUG, __VA_ARGS__)
