// Logging of the host program: module tag "host".
#pragma once

#include "libkslink_utils/src/kslink_util_log.h"

// Puts the tag "host" before the caller's format and arguments and hands them to KSLINK_LOG_AT;
// the macros below only fix the level.
#define HOST_LOG(level, ...) KSLINK_LOG_AT((level), "host", __VA_ARGS__)
#define HOST_DEBUG(...) HOST_LOG(KSLINK_LOG_LEVEL_DEBUG, __VA_ARGS__)
#define HOST_INFO(...) HOST_LOG(KSLINK_LOG_LEVEL_INFO, __VA_ARGS__)
#define HOST_WARNING(...) HOST_LOG(KSLINK_LOG_LEVEL_WARNING, __VA_ARGS__)
#define HOST_ERROR(...) HOST_LOG(KSLINK_LOG_LEVEL_ERROR, __VA_ARGS__)
