// Logging of the assistant relay: module tag "assistant".
#pragma once

#include "libkslink_utils/src/kslink_util_log.h"

// Each level macro forwards its format and arguments through ASSISTANT_LOG to KSLINK_LOG_AT, so
// the tag is written in one place for all levels.
#define ASSISTANT_LOG(level, ...) KSLINK_LOG_AT((level), "assistant", __VA_ARGS__)
#define ASSISTANT_DEBUG(...) ASSISTANT_LOG(KSLINK_LOG_LEVEL_DEBUG, __VA_ARGS__)
#define ASSISTANT_INFO(...) ASSISTANT_LOG(KSLINK_LOG_LEVEL_INFO, __VA_ARGS__)
#define ASSISTANT_WARNING(...) ASSISTANT_LOG(KSLINK_LOG_LEVEL_WARNING, __VA_ARGS__)
#define ASSISTANT_ERROR(...) ASSISTANT_LOG(KSLINK_LOG_LEVEL_ERROR, __VA_ARGS__)
