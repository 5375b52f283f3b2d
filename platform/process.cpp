// Process control on posix_spawn, /proc, kill(2) and pidfd.
#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>

#include "platform/platform.h"
#include "platform/platform_log.h"
#include "platform/poll_wait.h"

// Handed to posix_spawn, so a child inherits KSLINK_NAMESPACE and process_namespace() later finds
// it under the same namespace as its parent.
extern char** environ;

namespace platform {
namespace {

constexpr size_t kProcFileLimit = 1 << 20;  // a /proc file read is cut here
constexpr int kNameWaitMs = 1000;           // a started program has its name by then

// Children started by start_process that have not been reaped yet.
class Children {
 public:
  void add(int pid) {
    std::lock_guard<std::mutex> lock(mu_);
    pids_.insert(pid);
  }
  void forget(int pid) {
    std::lock_guard<std::mutex> lock(mu_);
    pids_.erase(pid);
  }
  // Reaps the children that have ended, so that they do not linger as zombies.
  void reap_ended() {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = pids_.begin(); it != pids_.end();) {
      // Asks for each pid by number, not for -1, which would also take the status of children
      // started by other code in this process.
      const pid_t rc = ::waitpid(*it, nullptr, WNOHANG);
      // 0 means still running and stays in the set. ECHILD means the child was already reaped
      // elsewhere, so the entry is dropped as well.
      it = (rc == *it || (rc < 0 && errno == ECHILD)) ? pids_.erase(it) : std::next(it);
    }
  }

 private:
  std::mutex mu_;  // guards pids_
  std::set<int> pids_;
};

Children& children() {
  static Children instance;
  return instance;
}

// Reads to the end instead of asking for the size, since /proc files report a size of 0. A file
// that cannot be opened gives "", the same as an empty one.
std::string read_proc_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text;
  char chunk[4096];
  while (in && text.size() < kProcFileLimit) {
    in.read(chunk, sizeof chunk);
    // The last, short read sets the fail bit but gcount() still holds its bytes, so they are
    // appended before the loop condition ends the loop.
    text.append(chunk, static_cast<size_t>(in.gcount()));
  }
  return text;
}

// The last part of argv[0]; empty for zombies and kernel threads.
std::string process_name(const std::string& proc_dir) {
  const std::string cmdline = read_proc_file(proc_dir + "/cmdline");
  // The arguments are separated by NUL bytes: "/opt/bin/foo\0-v\0" gives "/opt/bin/foo" here and
  // "foo" below.
  const std::string argv0 = cmdline.substr(0, cmdline.find('\0'));
  const size_t slash = argv0.rfind('/');
  return slash == std::string::npos ? argv0 : argv0.substr(slash + 1);
}

// The namespace the process was started under.
std::string process_namespace(const std::string& proc_dir) {
  static constexpr std::string_view kKey = "KSLINK_NAMESPACE=";
  const std::string env = read_proc_file(proc_dir + "/environ");
  for (size_t start = 0; start < env.size();) {
    size_t end = env.find('\0', start);
    if (end == std::string::npos) end = env.size();
    const std::string_view entry(env.data() + start, end - start);
    // An empty value counts as unset, and a set one is sanitised, just as namespace_prefix() does;
    // the two results are compared in find_processes().
    if (entry.substr(0, kKey.size()) == kKey && entry.size() > kKey.size()) {
      return sanitize_name(entry.substr(kKey.size()));
    }
    start = end + 1;
  }
  // Must stay equal to the default in namespace_prefix(), or programs started without the variable
  // would no longer find each other.
  return "kslink";
}

// The kernel lets a spawning parent go on before the new program's arguments are in place;
// until then the process shows no name. Waits (briefly, bounded) until it does, so that a
// program just started is found by name at once.
void wait_until_named(int pid) {
  const std::string cmdline = "/proc/" + std::to_string(pid) + "/cmdline";
  const int64_t end = monotonic_ms() + kNameWaitMs;
  while (read_proc_file(cmdline).empty() && monotonic_ms() < end) {
    // With WNOHANG, waitid() succeeds and leaves si_pid 0 while the child still runs. WNOWAIT
    // keeps an ended child waitable, so its status is still there for wait_process().
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
        info.si_pid != 0) {
      return;  // already ended (left for the reaper)
    }
    ::sched_yield();
  }
}

bool all_digits(const char* text) {
  if (*text == '\0') return false;
  for (; *text != '\0'; ++text) {
    if (*text < '0' || *text > '9') return false;
  }
  return true;
}

bool send_signal(int pid, int signal) {
  // kill() treats 0 and negative pids as process groups or as all processes that may be signalled,
  // so a failed start's -1 must not get through.
  if (pid <= 0) return false;
  if (::kill(pid, signal) == 0) return true;
  PLATFORM_ERROR("signal %d to process %d failed: %s\n", signal, pid, std::strerror(errno));
  return false;
}

}  // namespace

int start_process(const std::string& path, const std::vector<std::string>& args,
                  const StartOptions& options) {
  children().reap_ended();
  std::vector<char*> argv;
  // The array borrows the strings' buffers; path and args outlive the spawn call, and the null
  // entry ends the list.
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 leaves close-on-exec off on the copy, so the caller may pass a descriptor that was opened
  // with O_CLOEXEC.
  if (options.stdin_fd >= 0) posix_spawn_file_actions_adddup2(&actions, options.stdin_fd, 0);
  if (options.stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, options.stdout_fd, 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  // Ignored signals stay ignored across exec; without this reset a parent that ignores SIGPIPE or
  // SIGTERM would pass that on to the program.
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE, SIGCHLD, SIGUSR1, SIGUSR2}) {
    sigaddset(&defaults, s);
  }
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // The mask and the default set above take effect through these flags; without them posix_spawn
  // disregards both.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    // posix_spawn returns the error number instead of setting errno, hence rc here.
    PLATFORM_ERROR("start of %s failed: %s\n", path.c_str(), std::strerror(rc));
    return -1;
  }
  children().add(pid);
  wait_until_named(pid);
  return pid;
}

int find_processes(std::string_view name, std::vector<int>* pids) {
  children().reap_ended();
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) {
    PLATFORM_ERROR("process list: /proc cannot be read: %s\n", std::strerror(errno));
    return -1;
  }
  const std::string wanted_namespace = namespace_prefix();
  const uid_t uid = ::geteuid();
  int count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    // An empty name is skipped because zombies and kernel threads also show an empty name and
    // would match it.
    if (name.empty() || !all_digits(entry->d_name)) continue;
    const std::string proc_dir = std::string("/proc/") + entry->d_name;
    struct stat st {};
    // A process may end between readdir() and this call; it is then skipped, not treated as an
    // error.
    if (::stat(proc_dir.c_str(), &st) != 0 || st.st_uid != uid) continue;
    // The name is compared first, so the environment is read just for processes whose name
    // matches.
    if (process_name(proc_dir) != name || process_namespace(proc_dir) != wanted_namespace) {
      continue;
    }
    if (pids != nullptr) pids->push_back(std::atoi(entry->d_name));
    ++count;
  }
  ::closedir(dir);
  return count;
}

bool request_stop(int pid) { return send_signal(pid, SIGTERM); }

bool kill_process(int pid) { return send_signal(pid, SIGKILL); }

bool wait_process(int pid, int timeout_ms, int* status) {
  if (pid <= 0) return false;
  // A pidfd becomes readable when the process ends, which lets poll() wait on processes that are
  // not our children, where waitpid() would fail.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    pollfd p{fd, POLLIN, 0};
    const int ready = poll_retry(&p, 1, timeout_ms);
    ::close(fd);
    // A time-out and a failed poll both end here; the pid stays registered, so a child is still
    // reaped later.
    if (ready <= 0) return false;
  } else if (errno != ESRCH) {
    PLATFORM_ERROR("wait for process %d: %s\n", pid, std::strerror(errno));
    return false;
  }
  int wait_status = 0;
  // Does not block. For a process that is not our child waitpid() returns -1, and *status keeps
  // the caller's value.
  if (::waitpid(pid, &wait_status, WNOHANG) == pid && status != nullptr) *status = wait_status;
  children().forget(pid);
  return true;
}

}  // namespace platform
