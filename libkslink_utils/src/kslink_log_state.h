// State of the logging service: sink, per-module level table from KSLINK_DEBUG and timing
// slots. The extern "C" logging functions forward to one process-wide instance; tests build
// their own.
#pragma once

#include <pthread.h>

#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <mutex>

namespace kslink::utils {

// Reader-writer lock that lets a waiting writer in ahead of new readers, so that threads
// logging without pause cannot keep deinit out for ever.
class WriterFirstLock {
 public:
  WriterFirstLock();
  ~WriterFirstLock();
  WriterFirstLock(const WriterFirstLock&) = delete;
  WriterFirstLock& operator=(const WriterFirstLock&) = delete;
  void lock();
  void unlock();
  void lock_shared();
  void unlock_shared();

 private:
  pthread_rwlock_t lock_;
};

class LogState {
 public:
  // Microseconds on a monotonic clock at millisecond resolution.
  using Clock = std::int64_t (*)();
  static std::int64_t monotonic_now_us();

  static constexpr int kMaxModules = 64;
  static constexpr int kEntrySize = 64;
  static constexpr int kTimeSlots = 64;
  static constexpr int kMessageChars = 256;

  explicit LogState(Clock clock = &LogState::monotonic_now_us) : clock_(clock) {}
  ~LogState() { deinit(); }
  LogState(const LogState&) = delete;
  LogState& operator=(const LogState&) = delete;

  // 1 already initialised, 0 success, -1 the log file cannot be opened. Reads KSLINK_DEBUG.
  int init(const char* path, unsigned level);
  void deinit();
  int vlog(int level, const char* module, const char* file, int line, const char* function,
           const char* format, va_list args);
  int log(int level, const char* module, const char* file, int line, const char* function,
          const char* format, ...) __attribute__((format(printf, 7, 8)));
  unsigned module_mask(const char* module) const;

  int time_begin(const char* name);
  void time_end(const char* name, int slot);

 private:
  struct Entry {
    char text[kEntrySize];  // the KSLINK_DEBUG token, as given
    char name[kEntrySize];  // its module tag
    int number;             // its level number
  };

  void parse_debug_variable();
  unsigned module_mask_locked(const char* module) const;

  const Clock clock_;

  // Guards initialised_, stream_, default_mask_, entries_ and entry_count_: written (exclusive)
  // by init and deinit, read (shared) by every logging call for its whole duration, so that
  // deinit never closes the stream under a writer.
  mutable WriterFirstLock state_mutex_;
  bool initialised_ = false;
  std::FILE* stream_ = nullptr;
  unsigned default_mask_ = 255;
  std::array<Entry, kMaxModules> entries_{};
  int entry_count_ = 0;

  // Serialises the output of whole lines to stream_ (prefix, header, message, flush).
  std::mutex write_mutex_;

  // Timing slots, handed out once each and never given back.
  std::atomic<int> time_count_{0};
  std::array<std::atomic<std::int64_t>, kTimeSlots> time_starts_{};
};

// The process-wide instance behind the extern "C" functions.
LogState& process_log_state();

}  // namespace kslink::utils
