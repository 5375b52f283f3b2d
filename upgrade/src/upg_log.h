// Logging of the upgrade channel: each character logs under its own tag ("UPG_HMI",
// "UPG_UPG", "UPG_HU", "UPG_MONITOR", "UPG_UNKNOWN"); the log call checks the tag's level
// before formatting.
#pragma once

#include "libkslink_utils/src/kslink_util_log.h"
#include "upgrade/src/upg_tables.h"

#define UPG_LOG(level, character, ...) \
  KSLINK_LOG_AT((level), ::upg::character_info(character).tag, __VA_ARGS__)

#define UPG_ERROR(character, ...) UPG_LOG(KSLINK_LOG_LEVEL_ERROR, character, __VA_ARGS__)
#define UPG_WARNING(character, ...) UPG_LOG(KSLINK_LOG_LEVEL_WARNING, character, __VA_ARGS__)
#define UPG_DEBUG(character, ...) UPG_LOG(KSLINK_LOG_LEVEL_DEBUG, character, __VA_ARGS__)
