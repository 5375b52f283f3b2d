// Process control of the characters' programs: start by configured path, stop with the
// exit-begin event and a bounded wait for the answer, kill by name.
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "libkslink_utils/src/kslink_util_cfg.h"
#include "platform/message_queue.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "upgrade/src/upg_channel.h"
#include "upgrade/src/upg_log.h"
#include "upgrade/src/upg_message.h"

namespace upg {
namespace {

constexpr int kPathSize = 128;
constexpr size_t kNameLimit = 255;  // a process name longer than a file name is refused
constexpr int kKillWaitMs = 1000;   // how long a kill waits for the process to be gone

// The start path of a character from the main configuration file; "" when it has none.
std::string configured_path(const CharacterInfo& info) {
  if (info.path_key == nullptr) return std::string();
  char* config = kslink_cfg_path();
  char path[kPathSize] = {};
  kslink_cfg_read_string(info.path_section, info.path_key, path, sizeof path, info.path_default,
                         config != nullptr ? config : "");
  std::free(config);
  return path;
}

bool usable_name(const char* name) {
  return name != nullptr && *name != '\0' && std::strlen(name) <= kNameLimit;
}

// The first running process named name: its pid, 0 when none runs, -1 when the list
// cannot be read.
int first_process(const char* name) {
  if (!usable_name(name)) return 0;
  std::vector<int> pids;
  const int found = platform::find_processes(name, &pids);
  if (found < 0) return -1;
  return pids.empty() ? 0 : pids.front();
}

}  // namespace

std::string process_name(int character) {
  if (!valid_character(character)) return std::string();
  const std::string path = configured_path(character_info(character));
  const size_t separator = path.find_last_of("/\\");
  return separator == std::string::npos ? path : path.substr(separator + 1);
}

int Channel::start_process(int character) {
  if (!valid_character(character)) return -1;
  const std::string path = configured_path(character_info(character));
  const std::string name = process_name(character);
  const int pid = path.empty() ? -1 : platform::start_process(platform::fixed_path(path));
  if (pid < 0) {
    UPG_ERROR(character, "KslinkUpgStartProcess (%s) failed.\n", name.c_str());
    return -1;
  }
  UPG_DEBUG(character, "KslinkUpgStartProcess (%s) successfully.\n", name.c_str());
  return 0;
}

int Channel::get_process_pid(const char* name, int* pid) {
  const int found = first_process(name);
  if (found <= 0) {
    UPG_ERROR(UPG_CHARACTER_UNK, "Process %s dose not exist.\n", name != nullptr ? name : "");
    return -1;
  }
  if (pid != nullptr) *pid = found;
  return 0;
}

int Channel::kill_process(const char* name) {
  const int pid = first_process(name);
  if (pid <= 0) {
    UPG_ERROR(UPG_CHARACTER_UNK, "Process %s cannot be found.\n", name != nullptr ? name : "");
    return -1;
  }
  UPG_DEBUG(UPG_CHARACTER_UNK, "ThreadProcessId=%d\n", pid);
  if (!platform::kill_process(pid)) {
    UPG_ERROR(UPG_CHARACTER_UNK, "Kill process %s failed.\n", name);
    return -1;
  }
  // Gone for good before the caller looks again.
  platform::wait_process(pid, kKillWaitMs);
  UPG_DEBUG(UPG_CHARACTER_UNK, "Process %s has been killed.\n", name);
  return 0;
}

void Channel::mark_stopped(int character, int result) {
  if (!valid_character(character)) return;
  StopWait& wait = characters_[character].stop;
  {
    std::lock_guard<std::mutex> lock(wait.mutex);
    wait.stopped = true;
    wait.result = result;
  }
  wait.changed.notify_all();
}

int Channel::app_stop_wait(int character) {
  return valid_character(character) ? wait_stopped(character, UPG_CHARACTER_UNK).value_or(1) : -1;
}

std::optional<int> Channel::wait_stopped(int target, int waiter) {
  StopWait& wait = characters_[target].stop;
  const auto waiter_left = [&] { return valid_character(waiter) && !characters_[waiter].joined; };
  std::unique_lock<std::mutex> lock(wait.mutex);
  if (!wait.changed.wait_for(lock, std::chrono::milliseconds(stop_wait_ms_.load()),
                             [&] { return wait.stopped || waiter_left(); })) {
    UPG_ERROR(target, "pthread_cond_timedwait ETIMEDOUT\n");
    wait.result = 1;
  } else if (!wait.stopped) {
    return std::nullopt;
  }
  wait.stopped = false;
  return wait.result;
}

void Channel::wake_stop_waits() {
  for (Character& c : characters_) {
    // Taken and released so that a waiter between its check and its wait is not missed.
    { std::lock_guard<std::mutex> lock(c.stop.mutex); }
    c.stop.changed.notify_all();
  }
}

// What waits in the queue from character to target was addressed to a target that was
// killed; a restarted target would otherwise read its old exit request and leave at once.
void Channel::discard_waiting(int character, int target) {
  const int index = queue_between(character, target);
  if (index < 0) return;
  platform::MessageQueue queue;
  if (!queue.open(queue_info(index).name, UPG_MSG_SIZE, platform::QueueAccess::kRead)) return;
  std::array<uint8_t, UPG_MSG_SIZE> message{};
  int discarded = 0;
  while (queue.receive(message, 0) > 0) ++discarded;
  if (discarded > 0) {
    UPG_WARNING(character, "%d message(s) for the killed %s discarded\n", discarded,
                character_info(target).name);
  }
}

int Channel::stop_process(int character, int target) {
  if (check_joined(character, __func__) != 0 || !valid_character(target)) return -1;
  const CharacterInfo& info = character_info(target);
  const std::string name = process_name(target);
  UPG_DEBUG(character, "KslinkUpgStopProcess: %s, %s.\n", info.name, name.c_str());
  int result = 0;
  if (first_process(name.c_str()) > 0) {
    // An exit answer that came while no stop was waiting (one that came after an earlier
    // stop had given up) belongs to no request: only an answer to this one counts.
    {
      StopWait& wait = characters_[target].stop;
      std::lock_guard<std::mutex> lock(wait.mutex);
      wait.stopped = false;
    }
    send(character, target, info.exit_begin_event, 0);
    const std::optional<int> answer = wait_stopped(target, character);
    if (!answer) {
      UPG_WARNING(character, "KslinkUpgStopProcess (%s) abandoned: %s left.\n", name.c_str(),
                  character_info(character).name);
      return -1;
    }
    result = *answer;
    if (result == 1) {
      UPG_ERROR(character, "kill process %s\n", name.c_str());
      kill_process(name.c_str());
    }
    // However the stop ended (answered, killed, or the program ended by itself without
    // reading it), the request must not wait for the program's next start.
    discard_waiting(character, target);
  }
  if (report_exit(character, target, result) == -1) {
    UPG_ERROR(character, "KslinkUpgStopProcess (%s) NG.\n", name.c_str());
  } else {
    UPG_DEBUG(character, "KslinkUpgStopProcess (%s) OK.\n", name.c_str());
  }
  return 0;
}

int Channel::exit_begin(int character, int target) {
  if (character != UPG_CHARACTER_UPG) return check_joined(character, __func__);
  return stop_process(character, target);
}

int Channel::report_exit(int from, int target, int result) {
  if (from == UPG_CHARACTER_HMI) return 0;
  if (callbacks_of(from).HandleUpgradeEvent == nullptr) {
    UPG_ERROR(from, "HandleUpgradeEvent Callback is NULL\n");
    return -1;
  }
  switch (target) {
    case UPG_CHARACTER_HU:
      return call_event(from, UPG_EVENT_TYPE_HU_EXIT_END, result, true);
    case UPG_CHARACTER_MONITOR:
      return call_event(from, UPG_EVENT_TYPE_MONITOR_EXIT_END, result, true);
    case UPG_CHARACTER_HMI:
      return call_event(from, UPG_EVENT_TYPE_HMI_EXIT_END, result, true);
    default:
      UPG_ERROR(from, "nuk process (%s).\n", process_name(target).c_str());
      return -1;
  }
}

// The process names are those of the characters' configured start paths; "" is the
// head-unit part, which has no process of its own.
int Channel::handle_app_exit(int from, const char* name, int result) {
  if (!valid_character(from) || name == nullptr) return -1;
  if (from == UPG_CHARACTER_HMI) return 0;
  for (int target : {UPG_CHARACTER_HU, UPG_CHARACTER_MONITOR, UPG_CHARACTER_HMI}) {
    if (process_name(target) == name) return report_exit(from, target, result);
  }
  if (callbacks_of(from).HandleUpgradeEvent == nullptr) {
    UPG_ERROR(from, "HandleUpgradeEvent Callback is NULL\n");
  } else {
    UPG_ERROR(from, "nuk process (%s).\n", name);
  }
  return -1;
}

}  // namespace upg
