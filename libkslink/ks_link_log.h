// Log macros of the link core.
#pragma once

#include "libkslink_utils/src/kslink_util_log.h"

// Binds a severity and a tag to KSLINK_LOG_AT, so that link code passes just a format and its
// arguments. The first two groups offer the same four levels and differ in their tag alone.
#define KL_LOG_E(...) KSLINK_LOG_AT(KSLINK_LOG_LEVEL_ERROR, "kslink", __VA_ARGS__)
#define KL_LOG_W(...) KSLINK_LOG_AT(KSLINK_LOG_LEVEL_WARNING, "kslink", __VA_ARGS__)
#define KL_LOG_I(...) KSLINK_LOG_AT(KSLINK_LOG_LEVEL_INFO, "kslink", __VA_ARGS__)
#define KL_LOG_D(...) KSLINK_LOG_AT(KSLINK_LOG_LEVEL_DEBUG, "kslink", __VA_ARGS__)

#define KL_MSG_LOG_E(...) KSLINK_LOG_AT(KSLINK_LOG_LEVEL_ERROR, "ks_link", __VA_ARGS__)
#define KL_MSG_LOG_W(...) KSLINK_LOG_AT(KSLINK_LOG_LEVEL_WARNING, "ks_link", __VA_ARGS__)
#define KL_MSG_LOG_I(...) KSLINK_LOG_AT(KSLINK_LOG_LEVEL_INFO, "ks_link", __VA_ARGS__)
#define KL_MSG_LOG_D(...) KSLINK_LOG_AT(KSLINK_LOG_LEVEL_DEBUG, "ks_link", __VA_ARGS__)

// The buffer tag has error and info forms only.
#define BUF_LOG_E(...) KSLINK_LOG_AT(KSLINK_LOG_LEVEL_ERROR, "buffer", __VA_ARGS__)
#define BUF_LOG_I(...) KSLINK_LOG_AT(KSLINK_LOG_LEVEL_INFO, "buffer", __VA_ARGS__)
