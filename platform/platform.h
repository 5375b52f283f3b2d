// Linux replacements for the head unit's kernel services: events, tick count, thread ids,
// fixed paths, runtime directory and namespace prefix.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace platform {

// Milliseconds since an arbitrary start (monotonic), wrapping like a 32-bit tick count.
uint32_t tick_count_ms();
// Monotonic milliseconds, 64-bit.
int64_t monotonic_ms();
void sleep_ms(uint32_t ms);
// Kernel thread id of the calling thread.
uint32_t current_thread_id();

constexpr int kWaitInfinite = -1;
constexpr int kWaitTimeout = -1;  // wait_any result when nothing was signalled in time

// An event on an eventfd, so that one poll() can wait on several events (and other
// descriptors). Auto-reset: a successful wait consumes the signal (one waiter wakes).
// Manual-reset: stays signalled until reset(). Safe to use from any thread.
class Event {
 public:
  explicit Event(bool manual_reset = false, bool initially_set = false);
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void set();
  void reset();
  // true when signalled within timeout_ms (kWaitInfinite: no limit).
  bool wait(int timeout_ms);
  bool is_manual_reset() const { return manual_; }
  // false when the eventfd could not be created; every wait then fails at once.
  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Consumes the signal of an auto-reset event that poll() reported ready; false when
  // another waiter took it first. Manual-reset events are left signalled.
  bool try_consume();

 private:
  int fd_;
  bool manual_;
};

// Waits until one of the events is signalled; returns its index, or kWaitTimeout.
// When several are signalled the lowest index wins (and only that one is consumed).
int wait_any(std::span<Event* const> events, int timeout_ms);
int wait_any(std::initializer_list<Event*> events, int timeout_ms);

// KSLINK_ROOT (default "/") + path, with '\' turned into '/'.
std::string fixed_path(std::string_view path);
// KSLINK_NAMESPACE, default "kslink".
std::string namespace_prefix();
// KSLINK_RUNTIME_DIR, else $XDG_RUNTIME_DIR/kslink, else /tmp/kslink-<uid>; created 0700.
// A folder that is not a real folder owned by this user, or that others may write, is
// refused: the result is then "" (logged), never another folder, since the programs that
// meet through it would each pick their own.
std::string runtime_dir();
// Why the runtime folder cannot be used ("runtime folder /run/x is not owned by this
// user"), or "" when it can. Programs that share named objects refuse to start on it.
std::string runtime_dir_problem();
// KSLINK_STATE_DIR, else <runtime dir>/state; created 0700, refused like the runtime dir.
std::string state_dir();
// A name shared with other programs: characters outside [A-Za-z0-9_.-] become '_'.
// "", "." and ".." (which would name a folder, not an object in it) become underscores.
std::string sanitize_name(std::string_view name);

}  // namespace platform
