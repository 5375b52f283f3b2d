// The [assistant] section of kslink.conf.
#include "host/assistant/assistant_settings.h"

#include <cstdlib>
#include <string>

#include "host/assistant/assistant_log.h"
#include "libkslink_utils/src/kslink_util_cfg.h"

namespace host {
namespace {

// Lays the values of one configuration section over the defaults already in the settings struct.
// The file's path is fetched once and used for every read while the reader object lives. Text is
// taken as read, while a number must parse completely and lie within the bounds given for its key,
// or the default stays.
constexpr const char* kSection = "assistant";

class ConfigFile {
 public:
  ConfigFile() : path_(kslink_cfg_path()) {}
  // The path is owned here and released with free(), which is why copying is deleted: two copies
  // would free it twice.
  ~ConfigFile() { std::free(path_); }
  ConfigFile(const ConfigFile&) = delete;
  ConfigFile& operator=(const ConfigFile&) = delete;

  std::string text(const char* key, const std::string& fallback) const {
    char value[256] = {};
    kslink_cfg_read_string(kSection, key, value, sizeof value, fallback.c_str(), path_);
    return value;
  }
  // A number in [low, high]; anything else keeps the default.
  template <typename T>
  void number(const char* key, long long low, long long high, T* value) const {
    // The default doubles as the fallback text, so it passes through the same parsing and range
    // test as a configured value.
    const std::string fallback = std::to_string(*value);
    const std::string read = text(key, fallback);
    char* end = nullptr;
    const long long n = std::strtoll(read.c_str(), &end, 10);
    // Trailing characters, as in 90x, leave *end nonzero, and strtoll pins overflowing digits to
    // the long long limits, which the range test refuses. For port, 70000 exceeds 65535, so 9053
    // stays.
    if (read.empty() || *end != '\0' || n < low || n > high) {
      ASSISTANT_WARNING("[assistant] %s=%s is not a number from %lld to %lld; %s is used\n", key,
                        read.c_str(), low, high, fallback.c_str());
      return;
    }
    *value = static_cast<T>(n);
  }

 private:
  char* path_;
};

}  // namespace

AssistantSettings read_assistant_settings() {
  AssistantSettings s;
  const ConfigFile file;
  s.listen_address = file.text("listen_address", s.listen_address);
  file.number("port", 0, 65535, &s.port);
  file.number("max_clients", 1, 4096, &s.max_clients);
  file.number("max_frame_bytes", 1024, 256LL * 1024 * 1024, &s.max_frame_bytes);
  file.number("name_timeout_ms", 1, 3600 * 1000, &s.name_timeout_ms);
  file.number("client_backlog_bytes", 1024, 1024LL * 1024 * 1024, &s.client_backlog_bytes);
  file.number("queue_bytes", 1024, 1024LL * 1024 * 1024, &s.queue_bytes);
  file.number("phone_first_take", 14, 24, &s.phone_first_take);
  file.number("phone_chunk_bytes", 1024, 16 * 1024 * 1024, &s.phone_chunk_bytes);
  file.number("phone_empty_read_ms", 0, 60000, &s.phone_empty_read_ms);
  file.number("phone_empty_reads", 1, 100000, &s.phone_empty_reads);
  file.number("phone_frame_pause_ms", 0, 60000, &s.phone_frame_pause_ms);
  file.number("engineering_delay_ms", 0, 600000, &s.engineering_delay_ms);
  s.navigation_package = file.text("navigation_package", s.navigation_package);
  return s;
}

}  // namespace host
