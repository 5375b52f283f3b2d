// Log lines of the libusb backend.
#pragma once

#include "libkslink_utils/src/kslink_util_log.h"

#define LIBUSB_BACKEND_LOG(level, ...)                        \
  do {                                                        \
    if ((kslink_log_module_mask("kslink") & (level)) != 0u) { \
      KSLINK_LOG_AT((level), "kslink", __VA_ARGS__);          \
    }                                                         \
  } while (0)
#define LIBUSB_BACKEND_ERROR(...) LIBUSB_BACKEND_LOG(KSLINK_LOG_LEVEL_ERROR, __VA_ARGS__)
