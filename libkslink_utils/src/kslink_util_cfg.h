// INI-style configuration file reader and writer (kslink.conf). The file is read anew on
// every lookup; nothing is cached.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

enum { KSLINK_CFG_MAX_FILE_SIZE = 16384, KSLINK_CFG_PATH_SIZE = 256 };

// Newly allocated 256-byte path of kslink.conf (free() it). KSLINK_CONF overrides it.
char* kslink_cfg_path(void);
// 1 found, 0 not found (default copied when not NULL).
int kslink_cfg_read_string(const char* section, const char* key, char* value, int size,
                           const char* default_value, const char* file);
// As read_string, but a found value is copied into a zero-filled field without a terminator
// of its own.
int kslink_cfg_read_raw(const char* section, const char* key, char* value, int size,
                        const char* default_value, const char* file);
int kslink_cfg_read_int(const char* section, const char* key, int default_value, const char* file);
// 1 success, 0 failure.
int kslink_cfg_write_string(const char* section, const char* key, const char* value,
                            const char* file);

// Internals, exposed for tests. load: 1 read, 0 cannot open; *size gets the character count.
int kslink_cfg_load(const char* file, char* buffer, int* size);
// positions: section start, section end, key start, key end, value start, value end.
int kslink_cfg_find(const char* section, const char* key, const char* buffer, int positions[6]);

#ifdef __cplusplus
}
#endif
