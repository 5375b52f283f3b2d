// The phone's process table as its shell sees it: every command the shell runs is a
// process with an id until it ends; `ps`, `pidof` and `kill` work on it. A process waits
// through wait_ms(), which a kill (or the end of its connection) cuts short.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace phonesim::adbd {

class Process {
 public:
  Process(int pid, std::string name, uint64_t owner)
      : pid_(pid), name_(std::move(name)), owner_(owner) {}
  int pid() const { return pid_; }
  const std::string& name() const { return name_; }
  uint64_t owner() const { return owner_; }
  // Waits ms milliseconds; false when killed first (or already).
  bool wait_ms(int64_t ms);
  bool killed() const;
  void kill();

 private:
  const int pid_;
  const std::string name_;
  const uint64_t owner_;   // the connection (high 32 bits) and stream (low 32 bits) that started it
  mutable std::mutex mu_;  // guards killed_
  std::condition_variable cv_;
  bool killed_ = false;
};

struct ProcessInfo {
  int pid;
  int ppid;
  std::string name;
  std::string user;
};

class ProcessTable {
 public:
  ProcessTable();
  // Back to the system's own processes.
  void reset();
  std::shared_ptr<Process> start(const std::string& name, uint64_t owner);
  void finish(int pid);
  std::vector<ProcessInfo> list() const;
  // false when no such process runs (system processes are never killed).
  bool kill(int pid);
  // Every process whose owner, masked, equals `owner` (a stream or a whole connection
  // ended).
  void kill_owner(uint64_t owner, uint64_t mask = ~uint64_t{0});

 private:
  mutable std::mutex mu_;  // guards running_ and next_pid_
  std::map<int, std::shared_ptr<Process>> running_;
  int next_pid_ = 0;
};

}  // namespace phonesim::adbd
