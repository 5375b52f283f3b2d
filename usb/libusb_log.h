// Log lines of the libusb backend (the log call checks the level before formatting).
#pragma once

#include "libkslink_utils/src/kslink_util_log.h"

#define LIBUSB_BACKEND_LOG(level, ...) KSLINK_LOG_AT((level), "kslink", __VA_ARGS__)
#define LIBUSB_BACKEND_ERROR(...) LIBUSB_BACKEND_LOG(KSLINK_LOG_LEVEL_ERROR, __VA_ARGS__)
