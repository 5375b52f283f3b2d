// Logging of the USB device monitor and its registry set-up: module tag "monitor".
#pragma once

#include "libkslink_utils/src/kslink_util_log.h"

#define MONITOR_LOG(level, ...) KSLINK_LOG_AT((level), "monitor", __VA_ARGS__)
#define MONITOR_DEBUG(...) MONITOR_LOG(KSLINK_LOG_LEVEL_DEBUG, __VA_ARGS__)
#define MONITOR_INFO(...) MONITOR_LOG(KSLINK_LOG_LEVEL_INFO, __VA_ARGS__)
#define MONITOR_ERROR(...) MONITOR_LOG(KSLINK_LOG_LEVEL_ERROR, __VA_ARGS__)
