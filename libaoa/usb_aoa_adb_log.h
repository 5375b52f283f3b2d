// Logging of the ADB host: every line carries the module tag "xadb".
#pragma once

#include "libkslink_utils/src/kslink_util_log.h"

#define XADB_LOG(level, ...) KSLINK_LOG_AT(level, "xadb", __VA_ARGS__)
#define XADB_ERR(...) XADB_LOG(KSLINK_LOG_LEVEL_ERROR, __VA_ARGS__)
#define XADB_WARN(...) XADB_LOG(KSLINK_LOG_LEVEL_WARNING, __VA_ARGS__)
#define XADB_INFO(...) XADB_LOG(KSLINK_LOG_LEVEL_INFO, __VA_ARGS__)
#define XADB_DBG(...) XADB_LOG(KSLINK_LOG_LEVEL_DEBUG, __VA_ARGS__)
