// Logging of the HMI bridge: module tag "hmi".
#pragma once

#include "libkslink_utils/src/kslink_util_log.h"

// Sends the bridge's log lines to the shared logging macro under one tag, with a shorthand for
// each level and printf-style arguments.
#define HMI_LOG(level, ...) KSLINK_LOG_AT((level), "hmi", __VA_ARGS__)
#define HMI_DEBUG(...) HMI_LOG(KSLINK_LOG_LEVEL_DEBUG, __VA_ARGS__)
#define HMI_INFO(...) HMI_LOG(KSLINK_LOG_LEVEL_INFO, __VA_ARGS__)
#define HMI_WARNING(...) HMI_LOG(KSLINK_LOG_LEVEL_WARNING, __VA_ARGS__)
#define HMI_ERROR(...) HMI_LOG(KSLINK_LOG_LEVEL_ERROR, __VA_ARGS__)
