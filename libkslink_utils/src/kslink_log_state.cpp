// Logging state: KSLINK_DEBUG parsing, level filtering, line output and timing slots.
#include "libkslink_utils/src/kslink_log_state.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <shared_mutex>
#include <string>

namespace kslink::utils {
namespace {

// Level number 0..5 of a KSLINK_DEBUG entry -> level mask.
constexpr unsigned kMaskOfNumber[] = {0, 16, 24, 28, 30, 255};

// Takes one level bit, not a mask: 8 gives the warning prefix, while a combined value such as 24
// gives an empty one.
const char* level_prefix(int level) {
  switch (level) {
    case 1:
      return "KSLink LOG:\t";
    case 2:
      return "KSLink DEBUG:\t";
    case 4:
      return "KSLink INFO:\t";
    case 8:
      return "KSLink WARNING:\t";
    case 16:
      return "KSLink ERROR:\t";
    default:
      return "";
  }
}

// strcmp and the %s conversions need a real string, so a null name becomes an empty one before it
// reaches them.
const char* or_empty(const char* s) { return s != nullptr ? s : ""; }

}  // namespace

// With this lock kind a thread that holds the shared lock must not take it again: with a writer
// waiting in between, both would block for ever. Code already under state_mutex_ therefore calls
// module_mask_locked, not module_mask.
WriterFirstLock::WriterFirstLock() {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  pthread_rwlock_init(&lock_, &attr);
  pthread_rwlockattr_destroy(&attr);
}

WriterFirstLock::~WriterFirstLock() { pthread_rwlock_destroy(&lock_); }
void WriterFirstLock::lock() { pthread_rwlock_wrlock(&lock_); }
void WriterFirstLock::unlock() { pthread_rwlock_unlock(&lock_); }
void WriterFirstLock::lock_shared() { pthread_rwlock_rdlock(&lock_); }
void WriterFirstLock::unlock_shared() { pthread_rwlock_unlock(&lock_); }

std::int64_t LogState::monotonic_now_us() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  // Both divisions drop the rest: 2 s and 345678901 ns become 2345 ms, returned as 2345000.
  const std::int64_t ms = static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  return ms * 1000;
}

int LogState::init(const char* path, unsigned level) {
  std::unique_lock<WriterFirstLock> lock(state_mutex_);
  // A second init changes nothing; a new path or level takes effect only after deinit.
  if (initialised_) return 1;
  default_mask_ = level;
  entries_ = {};
  entry_count_ = 0;
  parse_debug_variable();

  // The standard streams are used as they are: reopening them by path fails when they
  // are sockets, or files this process could not open itself.
  std::FILE* stream = stdout;
  if (path != nullptr && std::strcmp(path, "/dev/stderr") == 0) {
    stream = stderr;
  } else if (path != nullptr && std::strcmp(path, "/dev/stdout") != 0) {
    stream = std::fopen(path, "ae");
    if (stream == nullptr) {
      std::fputs("fopen error\n", stderr);
      // initialised_ is still false here, so vlog keeps returning 0 and a later init can try
      // again.
      return -1;
    }
  }
  stream_ = stream;
  initialised_ = true;
  return 0;
}

void LogState::parse_debug_variable() {
  const char* env = std::getenv("KSLINK_DEBUG");
  if (env == nullptr || env[0] == '\0') return;
  // strtok_r writes terminators into its input, so it works on a copy and the environment stays
  // whole.
  std::string copy(env);
  char* save = nullptr;
  for (char* token = strtok_r(copy.data(), ",", &save);
       token != nullptr && entry_count_ < kMaxModules; token = strtok_r(nullptr, ",", &save)) {
    char name[kEntrySize] = {};
    int number = -1;
    // An entry must fit its 64-byte slot; a longer one is refused before it is scanned.
    const bool fits = std::strlen(token) < static_cast<std::size_t>(kEntrySize);
    // "usb:3" gives name "usb" and number 3. "usb" leaves number at -1 and ":3" leaves the name
    // empty, so both are refused below.
    if (fits) std::sscanf(token, "%63[^:]:%d", name, &number);
    if (!fits || name[0] == '\0' || number == -1) {
      std::fprintf(stderr, "Warning: Wrong  KSLINK_DEBUG: \"%s\"\n", token);
      continue;
    }
    Entry& entry = entries_[static_cast<std::size_t>(entry_count_++)];
    std::memcpy(entry.text, token, std::strlen(token) + 1);
    std::memcpy(entry.name, name, sizeof name);
    entry.number = number;
  }
  // Once modules are listed, only they log.
  if (entry_count_ > 0) default_mask_ = 0;
}

// The exclusive lock waits for logging calls in progress. A repeated call, such as the
// destructor's after an explicit one, finds initialised_ false and returns.
void LogState::deinit() {
  std::unique_lock<WriterFirstLock> lock(state_mutex_);
  if (!initialised_) return;
  std::fflush(stream_);
  if (stream_ != stdout && stream_ != stderr) std::fclose(stream_);
  stream_ = nullptr;
  initialised_ = false;
}

unsigned LogState::module_mask_locked(const char* module) const {
  // The first match wins: "usb:1,usb:5" gives usb the mask 16.
  for (int i = 0; i < entry_count_; ++i) {
    const Entry& entry = entries_[static_cast<std::size_t>(i)];
    if (std::strcmp(entry.name, module) != 0) continue;
    // Number 3 gives 28, that is 16 + 8 + 4: errors, warnings and info. A number such as 9 falls
    // through to default_mask_, which is 0 once an entry is listed.
    if (entry.number >= 0 && entry.number <= 5) return kMaskOfNumber[entry.number];
    return default_mask_;
  }
  return default_mask_;
}

unsigned LogState::module_mask(const char* module) const {
  std::shared_lock<WriterFirstLock> lock(state_mutex_);
  return module_mask_locked(or_empty(module));
}

int LogState::vlog(int level, const char* module, const char* file, int line, const char* function,
                   const char* format, va_list args) {
  if (format == nullptr) return 0;
  module = or_empty(module);
  std::shared_lock<WriterFirstLock> lock(state_mutex_);
  if (!initialised_) return 0;
  // Filter before formatting: a line that is not written costs no formatting.
  if ((module_mask_locked(module) & static_cast<unsigned>(level)) == 0) return 0;

  char message[kMessageChars + 1];
  // The result is the uncut length: a 300-character message is stored as 256 characters plus the
  // terminator, and the min below returns 256.
  const int formatted = std::vsnprintf(message, sizeof message, format, args);
  if (formatted < 0) return 0;
  // The clock runs under the shared state_mutex_, so one passed to the constructor must not log
  // through this object.
  const long long stamp = clock_();
  const unsigned tid = static_cast<unsigned>(::gettid());

  // The shared lock admits several loggers at once; this mutex keeps the pieces of one line
  // together. It is taken after state_mutex_. No newline is added, so the format must bring its
  // own.
  std::lock_guard<std::mutex> write_lock(write_mutex_);
  std::fputs(level_prefix(level), stream_);
  std::fprintf(stream_, "[%lld]:[0x%X]:[%s]:%s:%d:%s:\t%s", stamp, tid, module, or_empty(file),
               line, or_empty(function), message);
  std::fflush(stream_);
  return std::min(formatted, kMessageChars);
}

int LogState::log(int level, const char* module, const char* file, int line, const char* function,
                  const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = vlog(level, module, file, line, function, format, args);
  va_end(args);
  return n;
}

// A failed exchange reloads slot, so the limit is checked again and the count never passes
// kTimeSlots. Slots run from 0 to 63, then callers get -1.
int LogState::time_begin(const char* name) {
  name = or_empty(name);
  int slot = time_count_.load();
  do {
    if (slot >= kTimeSlots) {
      log(8, "TIME", __FILE__, __LINE__, __func__, "[%s] time count > %d.  \n", name, kTimeSlots);
      return -1;
    }
  } while (!time_count_.compare_exchange_weak(slot, slot + 1));
  time_starts_[static_cast<std::size_t>(slot)].store(clock_());
  // This line passes the level filter like any other: with only "usb:5" listed it is dropped,
  // while "TIME:4" lets it through. The slot is handed out either way.
  log(2, "TIME", __FILE__, __LINE__, __func__, "[%s:%d] time begin.  \n", name, slot);
  return slot;
}

void LogState::time_end(const char* name, int slot) {
  name = or_empty(name);
  // A slot never handed out holds no start time.
  if (slot < 0 || slot >= kTimeSlots || slot >= time_count_.load()) {
    // The -1 from a failed time_begin also ends here.
    log(8, "TIME", __FILE__, __LINE__, __func__, "[%s:%d] time index error. \n", name, slot);
    return;
  }
  // The start time stays in place, so a slot can be ended several times, each measuring from the
  // same start.
  const long long elapsed = clock_() - time_starts_[static_cast<std::size_t>(slot)].load();
  // 2345000 microseconds print as 2.345: whole seconds, then the remaining milliseconds padded to
  // three digits.
  log(2, "TIME", __FILE__, __LINE__, __func__, "[%s:%d] time end. (in %lld.%03llds)\n", name, slot,
      elapsed / 1000000, (elapsed / 1000) % 1000);
}

// The local static is built once, even when several threads make the first call together. Its
// destructor never runs, so only an explicit deinit closes a log file.
LogState& process_log_state() {
  // Never destroyed, so that code running at exit can still log.
  static LogState* const state = new LogState();
  return *state;
}

}  // namespace kslink::utils
