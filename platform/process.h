// Process control: start a program by path, find running programs by name, ask them to
// stop, kill them, wait for them to end.
//
// A process's name is the last part of its argv[0] (the path it was started by, so a
// program started through a link carries the link's name). Only processes of this user
// that were started under the same namespace (KSLINK_NAMESPACE in their environment,
// "kslink" when unset) are seen, so that parallel instances never find or kill each
// other's programs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct StartOptions {
  int stdin_fd = -1;   // -1: inherited
  int stdout_fd = -1;  // -1: inherited
};

// Starts the program at path with argv = {path, args...}, the caller's environment,
// default signal dispositions and an empty signal mask. Returns its pid, or -1 (logged).
// Children started here are reaped by the next call of start_process, find_processes or
// wait_process once they have ended.
int start_process(const std::string& path, const std::vector<std::string>& args = {},
                  const StartOptions& options = {});

// Appends to pids the running processes named name; returns how many, or -1 when the
// process list cannot be read. An empty name matches nothing.
int find_processes(std::string_view name, std::vector<int>* pids);

// Asks a process to stop (SIGTERM) or kills it (SIGKILL). false when there is no such
// process or it may not be signalled.
bool request_stop(int pid);
bool kill_process(int pid);

// Waits up to timeout_ms (< 0: no limit) for the process to end, reaping it when it is a
// child of this process (*status then gets its wait status). true when it has ended.
bool wait_process(int pid, int timeout_ms, int* status = nullptr);

}  // namespace platform
