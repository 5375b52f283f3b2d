/*
 * Lists running commands by process id and lets other threads cut their waits short. start() lists
 * a process and shares it with the caller; a kill only sets its flag and wakes wait_ms(), and the
 * entry stays until finish() or reset() removes it. Locks are taken in one order, the table's
 * before the process's.
 */
#include "phonesim/adbd_process.h"

#include <chrono>

namespace phonesim::adbd {

namespace {

constexpr int kFirstPid = 5000;
// Processes every phone shows.
const ProcessInfo kSystemProcesses[] = {
    {1, 0, "init", "root"},
    {300, 1, "zygote", "root"},
    {700, 300, "system_server", "system"},
    {900, 1, "adbd", "shell"},
};

}  // namespace

bool Process::wait_ms(int64_t ms) {
  std::unique_lock lock(mu_);
  // The flag is tested before sleeping too, so an earlier kill returns false at once.
  return !cv_.wait_for(lock, std::chrono::milliseconds(ms < 0 ? 0 : ms), [&] { return killed_; });
}

bool Process::killed() const {
  std::lock_guard lock(mu_);
  return killed_;
}

void Process::kill() {
  std::lock_guard lock(mu_);
  killed_ = true;
  cv_.notify_all();
}

ProcessTable::ProcessTable() { reset(); }

void ProcessTable::reset() {
  std::lock_guard lock(mu_);
  for (auto& [pid, p] : running_) p->kill();
  running_.clear();
  next_pid_ = kFirstPid;
}

std::shared_ptr<Process> ProcessTable::start(const std::string& name, uint64_t owner) {
  std::lock_guard lock(mu_);
  auto p = std::make_shared<Process>(++next_pid_, name, owner);
  running_[p->pid()] = p;
  return p;
}

void ProcessTable::finish(int pid) {
  std::lock_guard lock(mu_);
  running_.erase(pid);
}

std::vector<ProcessInfo> ProcessTable::list() const {
  std::vector<ProcessInfo> out(std::begin(kSystemProcesses), std::end(kSystemProcesses));
  std::lock_guard lock(mu_);
  for (const auto& [pid, p] : running_) out.push_back({pid, 900, p->name(), "shell"});
  return out;
}

bool ProcessTable::kill(int pid) {
  std::lock_guard lock(mu_);
  const auto it = running_.find(pid);
  if (it == running_.end()) return false;
  it->second->kill();
  return true;
}

void ProcessTable::kill_owner(uint64_t owner, uint64_t mask) {
  std::lock_guard lock(mu_);
  for (auto& [pid, p] : running_) {
    // For all of connection 3, owner is 0x300000000 and mask 0xFFFFFFFF00000000; a bit set in
    // owner but not in mask would match nothing.
    if ((p->owner() & mask) == owner) p->kill();
  }
}

}  // namespace phonesim::adbd
