// Logging of the accessory layer: every line carries the module tag "aoa".
#pragma once

#include "libkslink_utils/src/kslink_util_log.h"

#define AOA_LOG(level, ...) KSLINK_LOG_AT(level, "aoa", __VA_ARGS__)
#define AOA_ERR(...) AOA_LOG(KSLINK_LOG_LEVEL_ERROR, __VA_ARGS__)
#define AOA_WARN(...) AOA_LOG(KSLINK_LOG_LEVEL_WARNING, __VA_ARGS__)
#define AOA_INFO(...) AOA_LOG(KSLINK_LOG_LEVEL_INFO, __VA_ARGS__)
#define AOA_DBG(...) AOA_LOG(KSLINK_LOG_LEVEL_DEBUG, __VA_ARGS__)
