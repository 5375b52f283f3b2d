// Logging of the front end: every line carries the module tag "libForProcess" (the log call
// checks the module's level before formatting).
#pragma once

#include "libkslink_utils/src/kslink_util_log.h"

#define FRONTEND_LOG(level, ...) KSLINK_LOG_AT((level), "libForProcess", __VA_ARGS__)

#define FRONTEND_ERROR(...) FRONTEND_LOG(KSLINK_LOG_LEVEL_ERROR, __VA_ARGS__)
#define FRONTEND_DEBUG(...) FRONTEND_LOG(KSLINK_LOG_LEVEL_DEBUG, __VA_ARGS__)
