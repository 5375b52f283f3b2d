// Idle cost of qivmain: the CPU time (user + system) it takes over a window of N seconds
// (default 60) after its start-up, with no phone, on the libusb backend and on the virtual
// backend, against `sleep` over the same window. The three run side by side.
//   qivmain_idle_bench [--seconds N]
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/process.h"

namespace {

namespace fs = std::filesystem;
constexpr int kReadyTimeoutMs = 60000;

// utime + stime of a process, in seconds; -1 when it cannot be read.
double cpu_seconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The process name stands in parentheses and may itself hold blanks or parentheses, so the text
  // is split after the last closing one. In "12 (a (b) c) S 1 ..." the fields then begin at S.
  const size_t end = text.rfind(')');
  if (end == std::string::npos) return -1;
  std::istringstream fields(text.substr(end + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Counting starts at 3 because the pid and the name were skipped; the state is field 3, utime 14
  // and stime 15. Both are in clock ticks, so 150 ticks at 100 Hz give 1.5 s.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// pid stays -1 until a start succeeds, which is how the clean-up in main knows what to skip. The
// sleep run leaves output empty.
struct Run {
  std::string name;
  int pid = -1;
  std::string output;  // its standard output, in a file
  double cpu_at_start = 0;
};

// Gives each instance its own folder, runtime directory and namespace, so that the two can run
// side by side. The settings go into the bench's own environment for the child to inherit; the
// second call overwrites them after the first child has been started.
bool start_qivmain(const fs::path& dir, const char* backend, Run* run) {
  const fs::path own = dir / backend;
  fs::create_directories(own);
  std::ofstream(own / "kslink.conf") << "[libforkslink]\nlogPrint_Flag=0\n";
  setenv("KSLINK_RUNTIME_DIR", (own / "runtime").c_str(), 1);
  setenv("KSLINK_NAMESPACE", ("idlebench" + std::to_string(getpid()) + backend).c_str(), 1);
  setenv("KSLINK_USB_BACKEND", backend, 1);
  run->name = std::string("qivmain, ") + backend + " backend";
  run->output = (own / "out.txt").string();
  const int fd = ::open(run->output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  run->pid = platform::start_process(
      KSLINK_QIVMAIN,
      {"--config", (own / "kslink.conf").string(), "--root", own.string(), "--headless"},
      {.stdout_fd = fd});
  ::close(fd);
  return run->pid > 0;
}

// Reads the whole output again on each pass, so a line caught half written is seen complete on a
// later one. The 50 ms wait for the process is also the pause between passes, and it ends the
// polling early when the process exits.
bool wait_ready(const Run& run) {
  const int64_t end = platform::monotonic_ms() + kReadyTimeoutMs;
  while (platform::monotonic_ms() < end) {
    std::ifstream in(run.output);
    std::string line;
    while (std::getline(in, line)) {
      if (line == "ready") return true;
    }
    if (platform::wait_process(run.pid, 50)) return false;  // it ended
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 60;
  if (argc == 3 && std::strcmp(argv[1], "--seconds") == 0) {
    seconds = std::atoi(argv[2]);
  } else if (argc != 1) {
    std::fprintf(stderr, "usage: qivmain_idle_bench [--seconds N]\n");
    return 2;
  }
  // This also turns away text that is not a number, which atoi reads as 0.
  if (seconds < 1 || seconds > 3600) {
    std::fprintf(stderr, "--seconds takes 1 to 3600\n");
    return 2;
  }
  const fs::path dir =
      fs::temp_directory_path() / ("qivmain_idle_bench." + std::to_string(getpid()));
  fs::create_directories(dir);
  std::vector<Run> runs(2);
  // If the first start fails the second is not tried, and its pid stays -1.
  bool ok = start_qivmain(dir, "libusb", &runs[0]) && start_qivmain(dir, "virtual", &runs[1]);
  for (Run& run : runs) {
    if (ok && !wait_ready(run)) {
      std::printf("%s did not start:\n", run.name.c_str());
      std::ifstream in(run.output);
      std::printf("%s\n", std::string(std::istreambuf_iterator<char>(in), {}).c_str());
      ok = false;
    }
  }
  if (ok) {
    Run sleeper;
    sleeper.name = "sleep (baseline)";
    // Sleeps 5 s longer than the window, 65 s for the default 60, so that the process still exists
    // when its CPU time is read the second time.
    sleeper.pid = platform::start_process("/bin/sleep", {std::to_string(seconds + 5)});
    // Read only after both instances reported ready, which keeps their start-up cost out of the
    // figures.
    for (Run& run : runs) run.cpu_at_start = cpu_seconds(run.pid);
    // The vector holds a copy of sleeper, so the starting value is stored in that copy, the one
    // the report loop reads.
    runs.push_back(sleeper);
    runs.back().cpu_at_start = cpu_seconds(sleeper.pid);
    std::printf("idle CPU time over %d s, no phone (user + system, clock ticks of %ld Hz):\n",
                seconds, sysconf(_SC_CLK_TCK));
    // Shows the heading before the long wait even when the output goes to a pipe or file.
    std::fflush(stdout);
    platform::sleep_ms(static_cast<uint32_t>(seconds) * 1000u);
    for (const Run& run : runs) {
      // For example, 0.3 s used over a 60 s window is 0.5 % of one core.
      const double used = cpu_seconds(run.pid) - run.cpu_at_start;
      std::printf("  %-28s %8.3f s  (%6.3f %% of one core)\n", run.name.c_str(), used,
                  100.0 * used / seconds);
    }
  }
  // Runs after a failed start too, so that no child outlives the bench. Each gets 10 s to stop by
  // itself before it is killed, and the last wait has no time limit.
  for (const Run& run : runs) {
    if (run.pid <= 0) continue;
    platform::request_stop(run.pid);
    if (!platform::wait_process(run.pid, 10000)) {
      platform::kill_process(run.pid);
      platform::wait_process(run.pid, -1);
    }
  }
  // Comes after the children have ended, because their configuration, runtime folders and output
  // lie inside it.
  fs::remove_all(dir);
  return ok ? 0 : 1;
}
