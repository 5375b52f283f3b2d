// qivmain as a child process.
#include "tools/qivmain_session.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/platform.h"

namespace tools {
namespace {

constexpr int kReadyTimeoutMs = 60000;

int count_entries(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return -1;
  int n = 0;
  while (const dirent* e = ::readdir(dir)) n += e->d_name[0] != '.';
  ::closedir(dir);
  return n;
}

}  // namespace

// The control connection is tried only once, so it waits for the "ready" line first. args is a
// copy, which leaves the caller's list without the added option.
bool QivmainSession::start(const std::string& path, std::vector<std::string> args,
                           std::string* error) {
  args.push_back("--phone-control");
  if (!process_.start(path, args)) {
    *error = "qivmain did not start: " + path;
    return false;
  }
  if (!process_.wait_line("ready", kReadyTimeoutMs)) {
    *error = "qivmain did not become ready";
    return false;
  }
  return control_.connect(platform::runtime_dir() + "/phone-control", error);
}

int QivmainSession::terminate(int grace_ms, int64_t* took_ms) {
  control_.close();
  const int64_t t0 = platform::monotonic_ms();
  // The check matters: kill with pid 0 would signal this program's own process group, and -1
  // nearly every process it may signal.
  if (process_.pid() > 0) ::kill(process_.pid(), SIGTERM);
  const int status = process_.stop(grace_ms);
  *took_ms = platform::monotonic_ms() - t0;
  return status;
}

std::string QivmainSession::control(const std::string& request) {
  return control_.request(request);
}

int QivmainSession::count(const std::string& text) const {
  int n = 0;
  // Adds one for each line that contains text, however often it occurs there.
  for (const auto& line : process_.lines()) n += line.find(text) != std::string::npos;
  return n;
}

// n is a total over the lines held, not a number of new ones: to await one more when count() gives
// 2, pass 3.
bool QivmainSession::wait_count(const std::string& text, int n, int timeout_ms) const {
  const int64_t end = platform::monotonic_ms() + timeout_ms;
  while (count(text) < n) {
    if (platform::monotonic_ms() > end) return false;
    platform::sleep_ms(2);
  }
  return true;
}

int QivmainSession::threads() const {
  return count_entries("/proc/" + std::to_string(pid()) + "/task");
}

// The folder belongs to the child, so the descriptor opendir uses here is not counted.
int QivmainSession::open_files() const {
  return count_entries("/proc/" + std::to_string(pid()) + "/fd");
}

// The first line starting with the prefix decides. The last colon is used, so colons within the
// host part do no harm: a line ending in ":8080" gives 8080. 0 means no such line or no port in
// it.
int QivmainSession::assistant_port() const {
  const std::string prefix = "assistant server: listening on ";
  for (const auto& line : lines()) {
    if (line.rfind(prefix, 0) != 0) continue;
    const size_t colon = line.rfind(':');
    return colon == std::string::npos ? 0 : std::atoi(line.c_str() + colon + 1);
  }
  return 0;
}

std::string qivmain_beside_this_program() {
  std::error_code ec;
  // Resolves the link to the real executable, so the search does not depend on the working
  // directory. For /b/tools/x it tries /b/host/qivmain, then /b/tools/qivmain.
  const auto self = std::filesystem::canonical("/proc/self/exe", ec);
  if (ec) return "";
  // A build folder: <build>/tools/this and <build>/host/qivmain; installed: side by side.
  for (const auto& path :
       {self.parent_path().parent_path() / "host" / "qivmain", self.parent_path() / "qivmain"}) {
    if (std::filesystem::exists(path, ec)) return path.string();
  }
  return "";
}

}  // namespace tools
