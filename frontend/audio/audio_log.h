// Logging of the head unit's audio output: every line carries the module tag "audio".
#pragma once

#include "libkslink_utils/src/kslink_util_log.h"

#define AUDIO_LOG_E(...) KSLINK_LOG_AT(KSLINK_LOG_LEVEL_ERROR, "audio", __VA_ARGS__)
#define AUDIO_LOG_W(...) KSLINK_LOG_AT(KSLINK_LOG_LEVEL_WARNING, "audio", __VA_ARGS__)
#define AUDIO_LOG_I(...) KSLINK_LOG_AT(KSLINK_LOG_LEVEL_INFO, "audio", __VA_ARGS__)
