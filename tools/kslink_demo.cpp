// The demo program: runs the head unit's link on the USB backend that KSLINK_USB_BACKEND
// names and prints each step with its time. "virtual": the simulated phone's whole road on
// the virtual bus. "libusb" (the default): looks for a real phone and says what it found.
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

#include "libkslink_utils/src/kslink_util_log.h"
#include "platform/platform.h"
#include "tools/demo_common.h"
#include "tools/demo_screen.h"

namespace demo {

namespace {

// Set during static initialisation, before main runs, so the times step() prints count from about
// the program's start. The steady clock keeps them from jumping when the system time is changed.
const auto g_start = std::chrono::steady_clock::now();
std::mutex g_print_mutex;  // one step line at a time

constexpr int kDefaultWaitSeconds = 10;
// Also the default upper bound of parse_seconds, so a caller that passes no limits gets the range
// of --wait.
constexpr int kMaxWaitSeconds = 3600;

// The limits and defaults in this text are typed in, not built from the constants: a change to
// kDefaultWaitSeconds or kMaxWaitSeconds has to be repeated here by hand.
constexpr const char kUsage[] =
    "Usage: kslink_demo [--wait SECONDS] [--seconds N] [--snapshot PATH] [--audio wav]\n"
    "                   [--help]\n"
    "\n"
    "Runs the head unit's link on the USB backend named by KSLINK_USB_BACKEND:\n"
    "  virtual  the in-process virtual bus with a simulated phone: the phone is switched\n"
    "           into accessory mode and linked with its companion app, app data goes both\n"
    "           ways, the phone is unplugged and the end is reported (scripts/run.sh runs\n"
    "           this unless KSLINK_USB_BACKEND is set). Then the head unit shows a\n"
    "           phone's moving test picture in its mirror window: on the display\n"
    "           (DISPLAY set) until the window is closed, Ctrl-C or --seconds; headless\n"
    "           it opens the button bar, writes a PNG of the window and prints\n"
    "           \"snapshot: PATH\".\n"
    "  libusb   (the default) real USB: looks for an Android phone for up to --wait\n"
    "           seconds and says what it found. It does not link with a real phone: that\n"
    "           needs the companion app and the head unit's host process, not there yet.\n"
    "\n"
    "Options:\n"
    "  --wait SECONDS  how long to look for a real phone, 0 to 3600 (default 10)\n"
    "  --seconds N     how long the mirror window stays on the display, 1 to 86400\n"
    "                  (default 60)\n"
    "  --snapshot PATH where the headless run writes its PNG (default snapshot.png in\n"
    "                  the runtime folder)\n"
    "  --audio wav     virtual: after the walk, a phone with accessory audio plays its\n"
    "                  tone for 2 s into phone-audio.wav in the runtime folder; prints\n"
    "                  \"audio: PATH (N.N s)\"\n"
    "  --help          show this text\n"
    "\n"
    "Environment:\n"
    "  KSLINK_USB_BACKEND  libusb (default) or virtual\n"
    "  KSLINK_CONF         configuration file; unset: the demo writes its own, which logs\n"
    "                      into a file beside it\n"
    "  KSLINK_DEBUG        module:level,... (levels 0 to 5, e.g. kslink:3,aoa:5): with the\n"
    "                      demo's own configuration these modules log to standard output\n"
    "  DISPLAY             the X display of the mirror window; unset: headless\n"
    "  KSLINK_WINDOW       headless (even with DISPLAY set) or x11 (a display that cannot\n"
    "                      be opened is then an error)\n"
    "  KSLINK_ROOT         folder below which the bitmaps are found; unset: those\n"
    "                      generated in the build folder\n"
    "\n"
    "Exit codes:\n"
    "  0  the simulated walk and the screen ended normally\n"
    "  1  a step of the simulated walk or of the screen failed\n"
    "  2  a bad option or KSLINK_USB_BACKEND value\n"
    "  3  the USB host (libusb) could not start\n"
    "  4  no phone found within the wait\n"
    "  5  a phone was found; linking a real phone is not available yet\n";

enum class Backend { kVirtual, kLibusb };

// Starts out with the defaults; parse() overwrites what the command line names and sets backend
// from the environment.
struct Options {
  Backend backend = Backend::kLibusb;
  int wait_seconds = kDefaultWaitSeconds;
  ScreenOptions screen;
  bool audio_wav = false;
  bool help = false;
};

// Reads a whole decimal number from low to high, both included; out keeps its old value on
// failure. The bounds must fit an int, or the cast below would lose digits.
bool parse_seconds(const char* text, int& out, long low = 0, long high = kMaxWaitSeconds) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  // An empty text leaves end at its start, and "12s" leaves it at the "s", so both are refused. A
  // number too big for long comes back from strtol as LONG_MAX and fails the check against high.
  if (end == text || *end != '\0' || value < low || value > high) return false;
  out = static_cast<int>(value);
  return true;
}

// The value of option `name` given as "NAME VALUE" or "NAME=VALUE" at argv[i] ("" when
// the value is missing; i then steps over it); null when argv[i] is another option.
const char* option_value(int argc, char** argv, int& i, std::string_view name) {
  const std::string_view arg = argv[i];
  // The next argument is taken as the value whatever it looks like: "--wait --help" yields
  // "--help", which parse_seconds then refuses.
  if (arg == name) return i + 1 < argc ? argv[++i] : "";
  // The "=" must come right after the name, so "--waiting=5" does not pass for --wait. With
  // "--wait=5" the name is 6 characters long, arg[6] is "=" and the result points at "5". The
  // result lies inside argv and needs no copy.
  if (arg.size() > name.size() && arg.substr(0, name.size()) == name && arg[name.size()] == '=') {
    return argv[i] + name.size() + 1;
  }
  return nullptr;
}

// Why a snapshot cannot be written at path (its folder is missing, not a folder or not
// writable), or "" when it can; checked before the long run, not at its end.
std::string snapshot_folder_problem(const char* path) {
  std::filesystem::path folder = std::filesystem::path(path).parent_path();
  // A bare file name such as "shot.png" has no parent path; it belongs in the current folder.
  if (folder.empty()) folder = ".";
  std::error_code ec;
  const auto status = std::filesystem::status(folder, ec);
  if (!std::filesystem::exists(status)) return "the folder " + folder.string() + " does not exist";
  if (!std::filesystem::is_directory(status)) return folder.string() + " is not a folder";
  // Creating a file takes write permission on the folder and search permission to reach names
  // inside it.
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    return "the folder " + folder.string() + " is not writable";
  }
  // Catches a path that is itself an existing folder, whose parent passes the checks above. A path
  // that does not exist yet gives false here and is accepted.
  if (std::filesystem::is_directory(path, ec)) return "a folder, not a file";
  return "";
}

// Fills `options` from the command line and the environment; false after printing what
// was wrong.
bool parse(int argc, char** argv, Options& options) {
  // option_value moves i only when its name matches, so every further try in the chain below still
  // looks at the same argv[i], and the last branch can print it.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      // The scan goes on after --help, so a bad option further along still makes parse() fail.
      options.help = true;
    } else if (const char* value = option_value(argc, argv, i, "--wait")) {
      if (!parse_seconds(value, options.wait_seconds)) {
        std::fprintf(stderr, "kslink_demo: --wait takes 0 to %d seconds, not \"%s\"\n",
                     kMaxWaitSeconds, value);
        return false;
      }
    } else if (const char* seconds = option_value(argc, argv, i, "--seconds")) {
      if (!parse_seconds(seconds, options.screen.seconds, 1, kMaxScreenSeconds)) {
        std::fprintf(stderr, "kslink_demo: --seconds takes 1 to %d seconds, not \"%s\"\n",
                     kMaxScreenSeconds, seconds);
        return false;
      }
    } else if (const char* audio = option_value(argc, argv, i, "--audio")) {
      // A missing value arrives as "" and is refused here too.
      if (std::string_view(audio) != "wav") {
        std::fprintf(stderr, "kslink_demo: --audio takes wav, not \"%s\"\n", audio);
        return false;
      }
      options.audio_wav = true;
    } else if (const char* path = option_value(argc, argv, i, "--snapshot")) {
      // Must come before snapshot_folder_problem, which would take "" for a file in the current
      // folder and find no problem.
      if (*path == '\0') {
        std::fprintf(stderr, "kslink_demo: --snapshot takes a file path\n");
        return false;
      }
      if (const std::string problem = snapshot_folder_problem(path); !problem.empty()) {
        std::fprintf(stderr, "kslink_demo: --snapshot %s: %s\n", path, problem.c_str());
        return false;
      }
      options.screen.snapshot_path = path;
    } else {
      std::fprintf(stderr, "kslink_demo: unknown option \"%s\" (try --help)\n", argv[i]);
      return false;
    }
  }
  const char* env = std::getenv("KSLINK_USB_BACKEND");
  // An unset variable and an empty one both become "", which selects libusb below. The error
  // branch is therefore reached only with env not null.
  const std::string_view backend = env != nullptr ? env : "";
  if (backend == "virtual") {
    options.backend = Backend::kVirtual;
  } else if (backend.empty() || backend == "libusb") {
    options.backend = Backend::kLibusb;
  } else {
    std::fprintf(stderr, "kslink_demo: KSLINK_USB_BACKEND must be libusb or virtual, not \"%s\"\n",
                 env);
    return false;
  }
  return true;
}

// Writes a configuration in a fresh folder unless the caller named one. The link logs
// into a file beside it, or, when KSLINK_DEBUG is set, the modules it lists log to
// standard output.
void prepare_config() {
  // A variable that is set but empty counts as unset, and the demo writes its own file.
  if (const char* conf = std::getenv("KSLINK_CONF"); conf != nullptr && *conf != '\0') {
    step("configuration %s (KSLINK_CONF)", conf);
    return;
  }
  const std::filesystem::path dir = std::filesystem::path(platform::runtime_dir()) / "demo";
  std::filesystem::create_directories(dir);
  const auto conf = dir / "kslink.conf";
  const auto log = dir / "kslink.log";
  const char* debug = std::getenv("KSLINK_DEBUG");
  const bool to_stdout = debug != nullptr && *debug != '\0';
  // The stream is a temporary that closes at the end of this statement, so the file's text has
  // been handed over before main goes on to LogInitialize().
  std::ofstream(conf) << "[libforkslink]\nlog_path=" << log.string()
                      << "\nlogPrint_Flag=" << (to_stdout ? 0 : 1) << "\n";
  // The 1 lets this replace an empty KSLINK_CONF. setenv copies the text, so conf may go out of
  // scope afterwards.
  setenv("KSLINK_CONF", conf.c_str(), 1);
  if (to_stdout) {
    step("configuration %s; log lines of KSLINK_DEBUG=%s on standard output", conf.c_str(), debug);
  } else {
    step("configuration %s, log %s", conf.c_str(), log.c_str());
  }
}

}  // namespace

// Prints one printf-style line and adds the line end itself. The time is taken before the lock, so
// a thread that had to wait shows when it called; 12.5 ms prints as "[   12.500 ms] ".
void step(const char* format, ...) {
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - g_start).count();
  // Held across all the prints below, so that lines from two threads do not mix.
  std::lock_guard<std::mutex> lock(g_print_mutex);
  std::printf("[%9.3f ms] ", ms);
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::printf("\n");
  // Brings the line out at once even when standard output is a pipe or a file, where it would
  // otherwise sit in the buffer.
  std::fflush(stdout);
}

}  // namespace demo

int main(int argc, char** argv) {
  demo::Options options;
  if (!demo::parse(argc, argv, options)) return demo::kExitUsage;
  if (options.help) {
    std::fputs(demo::kUsage, stdout);
    return demo::kExitOk;
  }
  // Its named events and files live there; another folder would miss the HMI's.
  if (const std::string problem = platform::runtime_dir_problem(); !problem.empty()) {
    std::printf("error: %s\n", problem.c_str());
    return 1;
  }
  // The order matters: the runtime folder is checked first because the configuration goes below
  // it, and KSLINK_CONF has to be set before the log starts.
  demo::prepare_config();
  LogInitialize();
  // With libusb this result is the exit code, as the stages below are for the virtual backend.
  // There they run in turn while code stays kExitOk; the first other code skips the rest and is
  // returned.
  int code = options.backend == demo::Backend::kVirtual
                 ? demo::run_simulated_walk()
                 : demo::look_for_real_phone(options.wait_seconds);
  if (options.backend == demo::Backend::kVirtual && code == demo::kExitOk && options.audio_wav) {
    code = demo::run_audio_to_wav();
  }
  if (options.backend == demo::Backend::kVirtual && code == demo::kExitOk) {
    code = demo::run_prepare_road();
  }
  if (options.backend == demo::Backend::kVirtual && code == demo::kExitOk) {
    code = demo::run_screen(options.screen);
  }
  // Reached whatever code the stages gave, so a failed stage must set code and not return early,
  // or the log would stay open.
  kslink_log_deinit();
  return code;
}
