/*
 * Wraps the ADB shell and push calls, the configuration reads and the status callback for the
 * preparation steps, and holds the state those steps share. Pushes that succeed and steps that
 * were timed go into two bounded lists under one mutex, which the take_ functions hand over and
 * empty. The provisioning state is a single object: its postfix table is guarded by its own mutex,
 * its other values are atomics. Threads that may block in a shell call sit in a shared bag and are
 * joined later, once the ADB host has stopped.
 */
#include "libkslink/ks_link_prepare_util.h"

#include <chrono>
#include <cstdlib>
#include <deque>
#include <system_error>
#include <vector>

#include "libaoa/usb_aoa_adb.h"
#include "libkslink/ks_link_log.h"
#include "libkslink/ks_link_prepare.h"
#include "libkslink/ks_link_session.h"
#include "libkslink_utils/src/kslink_util_cfg.h"

namespace kslink {
namespace {

constexpr size_t kMaxRecords = 512;

std::mutex g_records_mutex;  // guards g_steps and g_pushes
std::deque<PrepareStep> g_steps;
std::deque<std::string> g_pushes;

// The caller must hold g_records_mutex. At 512 records the oldest is dropped first, so the 513th
// pushes out the first and a list nobody takes stays bounded.
template <typename T>
void keep(std::deque<T>& list, T value) {
  if (list.size() >= kMaxRecords) list.pop_front();
  list.push_back(std::move(value));
}

// The steady clock keeps a duration right even when the system time is set during a step.
double now_ms() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

PrepareTimings& prepare_timings() {
  static PrepareTimings timings;
  return timings;
}

std::vector<PrepareStep> take_prepare_steps() {
  std::lock_guard<std::mutex> lock(g_records_mutex);
  std::vector<PrepareStep> out(g_steps.begin(), g_steps.end());
  g_steps.clear();
  return out;
}

std::vector<std::string> take_pushed_files() {
  std::lock_guard<std::mutex> lock(g_records_mutex);
  std::vector<std::string> out(g_pushes.begin(), g_pushes.end());
  g_pushes.clear();
  return out;
}

namespace prep {

// The buffer has at least one byte and its last byte is forced to zero, so the result is
// terminated even for size 0 or a value that fills it. The path string belongs to the caller and
// is freed here.
std::string cfg(const char* section, const char* key, const char* fallback, int size) {
  std::vector<char> value(static_cast<size_t>(size > 0 ? size : 1), '\0');
  char* path = kslink_cfg_path();
  kslink_cfg_read_string(section, key, value.data(), size, fallback, path);
  std::free(path);
  value.back() = '\0';
  return value.data();
}

std::string quote(std::string_view text) { return adb::shell_quote(text); }

// out is filled even when the call fails, so callers check the result before they read it. A total
// of size or more means that the text was cut.
int shell(const std::string& command, std::string* out, int size, int* total) {
  std::vector<char> buffer(static_cast<size_t>(size > 0 ? size : 1), '\0');
  int all = 0;
  const int ret = if_aoa_adb_shell3(command.c_str(), buffer.data(), size, &all);
  buffer.back() = '\0';
  if (out != nullptr) *out = buffer.data();
  if (total != nullptr) *total = all;
  return ret;
}

void record_push(const std::string& local, const std::string& remote) {
  std::lock_guard<std::mutex> lock(g_records_mutex);
  keep(g_pushes, local + " -> " + remote);
}

int push(const std::string& local, const std::string& remote, int mode) {
  const int ret = if_aoa_adb_push2(local.c_str(), remote.c_str(), mode);
  if (ret == 0) record_push(local, remote);
  return ret;
}

std::string phone_path(std::string_view name) {
  return std::string(kPhoneFolder) + "/" + std::string(name);
}

void report_status(int status, int detail) {
  call_cbk(session().callbacks.connect_status, status, detail);
}

// Only the pointer is kept, so name must outlive the timer; the callers pass string literals.
StepTimer::StepTimer(const char* name)
    : name_(name), slot_(TIME_BEGIN(name)), start_ms_(now_ms()) {}

StepTimer::~StepTimer() {
  TIME_END(name_, slot_);
  std::lock_guard<std::mutex> lock(g_records_mutex);
  keep(g_steps, PrepareStep{name_, now_ms() - start_ms_});
}

// The inner block releases mu before the atomics are set one by one, so a concurrent reader can
// see a partly reset state. capture_server_index keeps its value.
void ProvisionState::reset() {
  {
    std::lock_guard<std::mutex> lock(mu);
    postfixes.clear();
  }
  sdk = -1;
  postfix_index = -1;
  verified = 0;
  getsdkver_level = 0;
  oms_pushed = 0;
}

std::string ProvisionState::postfix() {
  const int index = postfix_index.load();
  return index < 0 ? std::string() : postfix_at(static_cast<size_t>(index));
}

// The bounds check matters because the table can be replaced between the load of postfix_index and
// this lock; a stale index then gives an empty string.
std::string ProvisionState::postfix_at(size_t index) {
  std::lock_guard<std::mutex> lock(mu);
  return index < postfixes.size() ? postfixes[index].postfix : std::string();
}

size_t ProvisionState::postfix_count() {
  std::lock_guard<std::mutex> lock(mu);
  return postfixes.size();
}

bool ThreadBag::start(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(mu_);
  // Threads that ended are joined here, so the bag stays small.
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  // The flag is shared because the entry can move within the vector while the thread runs. It is
  // set after fn returns, so joining a flagged thread hardly waits.
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    entries_.push_back({std::thread([fn = std::move(fn), done] {
                          fn();
                          done->store(true);
                        }),
                        done});
  } catch (const std::system_error& e) {
    KL_LOG_E("thread creation failed: %s\n", e.what());
    return false;
  }
  return true;
}

void ThreadBag::join_all() {
  std::vector<Entry> entries;
  {
    // The entries are moved out under the lock and joined without it, so start() is not blocked
    // while a thread is still in its shell call.
    std::lock_guard<std::mutex> lock(mu_);
    entries.swap(entries_);
  }
  for (Entry& e : entries) e.thread.join();
}

ThreadBag& shell_threads() {
  static ThreadBag bag;
  return bag;
}

ProvisionState& state() {
  static ProvisionState s;
  return s;
}

}  // namespace prep
}  // namespace kslink

void kl_prepare_threads_join(void) { kslink::prep::shell_threads().join_all(); }
void kl_provision_reset(void) { kslink::prep::state().reset(); }
int kl_get_android_sdk_ver(void) { return kslink::prep::state().sdk.load(); }
int kl_get_verified_mask(void) { return kslink::prep::state().verified.load(); }
void kl_set_capture_server_index(int index) {
  // Values outside 0..4 fall back to 0: 4 stays 4, while 5 and -1 become 0.
  kslink::prep::state().capture_server_index = index >= 0 && index <= 4 ? index : 0;
}
