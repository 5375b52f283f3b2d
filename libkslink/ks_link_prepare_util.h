// What the preparation's steps share: configuration reads, the shell and push calls with
// their records, the provisioning state and the step timer.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kslink::prep {

constexpr const char* kPhoneFolder = "/data/local/tmp";
constexpr int kPushMode = 33216;  // 0100700: a regular file, owner read, write, execute

// A configuration value read into a buffer of `size` bytes, as the other settings are.
std::string cfg(const char* section, const char* key, const char* fallback, int size);

// One argument for the phone's shell, quoted.
std::string quote(std::string_view text);

// Runs a command through the ADB shell and keeps at most size - 1 characters of what it
// printed (total: all it printed). The ADB result: 0, -1, or -2 offline.
int shell(const std::string& command, std::string* out, int size, int* total = nullptr);
// Pushes a head-unit file to the phone with mode 0100700 (or `mode`); the ADB result.
int push(const std::string& local, const std::string& remote, int mode = kPushMode);
// Records of what was done (take_pushed_files).
void record_push(const std::string& local, const std::string& remote);

// "%s%s%s" of the phone folder, "/" and the name.
std::string phone_path(std::string_view name);

// Whether "omsm_check" says the watchdog runs: 1 yes, 0 no, -1 the shell call failed.
int watchdog_running();

// Threads whose shell call may outlast their starter (the watchdog's start threads, the
// capture server's start threads): they end once the phone closes the shell or the ADB
// host stops, and are joined after that by join_all().
class ThreadBag {
 public:
  // Starts fn on a new thread; false when it could not be started.
  ThreadBag() = default;
  ~ThreadBag() { join_all(); }
  ThreadBag(const ThreadBag&) = delete;
  ThreadBag& operator=(const ThreadBag&) = delete;
  bool start(std::function<void()> fn);
  void join_all();

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;  // guards entries_
  std::vector<Entry> entries_;
};
ThreadBag& shell_threads();

// The link's status callback, if any.
void report_status(int status, int detail);

// Times one named step with TIME_BEGIN/TIME_END and records it for take_prepare_steps.
class StepTimer {
 public:
  explicit StepTimer(const char* name);
  ~StepTimer();
  StepTimer(const StepTimer&) = delete;
  StepTimer& operator=(const StepTimer&) = delete;

 private:
  const char* name_;
  int slot_;
  double start_ms_;
};

struct Postfix {
  std::string postfix;  // "_" and the entry's name
  int min = 0, max = 0;
};

// The helper programs' state of the current phone (cleared when a phone is prepared).
struct ProvisionState {
  std::mutex mu;  // guards postfixes
  std::vector<Postfix> postfixes;
  std::atomic<int> sdk{-1};
  std::atomic<int> postfix_index{-1};
  std::atomic<int> verified{0};
  std::atomic<int> getsdkver_level{0};
  std::atomic<int> oms_pushed{0};
  std::atomic<int> capture_server_index{0};

  void reset();
  // The chosen entry's postfix ("" when none was chosen).
  std::string postfix();
  std::string postfix_at(size_t index);
  size_t postfix_count();
};
ProvisionState& state();

}  // namespace kslink::prep
