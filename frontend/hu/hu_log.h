// Logging of the head unit: "HU" for the head unit and its mirror window, "KLUPG" for its
// side of the upgrade channel.
#pragma once

#include "libkslink_utils/src/kslink_util_log.h"

#define HU_LOG_E(...) KSLINK_LOG_AT(KSLINK_LOG_LEVEL_ERROR, "HU", __VA_ARGS__)
#define HU_LOG_W(...) KSLINK_LOG_AT(KSLINK_LOG_LEVEL_WARNING, "HU", __VA_ARGS__)
#define HU_LOG_I(...) KSLINK_LOG_AT(KSLINK_LOG_LEVEL_INFO, "HU", __VA_ARGS__)
#define HU_LOG_D(...) KSLINK_LOG_AT(KSLINK_LOG_LEVEL_DEBUG, "HU", __VA_ARGS__)

#define KLUPG_LOG_E(...) KSLINK_LOG_AT(KSLINK_LOG_LEVEL_ERROR, "KLUPG", __VA_ARGS__)
#define KLUPG_LOG_I(...) KSLINK_LOG_AT(KSLINK_LOG_LEVEL_INFO, "KLUPG", __VA_ARGS__)
