// Process-wide logging with per-module level masks (KSLINK_DEBUG) and timing helpers.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

enum {
  KSLINK_LOG_LEVEL_LOG = 1,
  KSLINK_LOG_LEVEL_DEBUG = 2,
  KSLINK_LOG_LEVEL_INFO = 4,
  KSLINK_LOG_LEVEL_WARNING = 8,
  KSLINK_LOG_LEVEL_ERROR = 16,
};

// 1 already initialised, 0 success, -1 the log file cannot be opened. path NULL or
// "/dev/stdout": standard output; "/dev/stderr": standard error (neither is reopened).
int kslink_log_init(const char* path, unsigned int level);
void kslink_log_deinit(void);
// Returns the number of characters formatted, 0 when nothing was written.
int kslink_log(int level, const char* module, const char* file, int line, const char* function,
               const char* format, ...) __attribute__((format(printf, 6, 7)));
// The level mask that applies to a module tag.
unsigned int kslink_log_module_mask(const char* module);
// Reads log_path and logPrint_Flag from [libforkslink] and initialises logging.
int LogInitialize(void);

// Timing helpers: slot 0..63 or -1 when all slots are used.
int kslink_time_begin(const char* name);
void kslink_time_end(const char* name, int slot);

#ifdef __cplusplus
}
#endif

#define TIME_BEGIN(name) kslink_time_begin(name)
#define TIME_END(name, slot) kslink_time_end(name, slot)

// Every module logs through one macro of its own built on this one.
#define KSLINK_LOG_AT(level, module, ...) \
  kslink_log((level), (module), __FILE__, __LINE__, __func__, __VA_ARGS__)
