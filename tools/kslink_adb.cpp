// kslink-adb: the head unit's ADB host on the command line, for a person checking a phone
// by hand and for tests. It uses the library exactly as the head unit does.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libaoa/usb_aoa.h"
#include "libaoa/usb_aoa_adb.h"
#include "libaoa/usb_aoa_adb_keys.h"
#include "libkslink_utils/src/kslink_util_log.h"
#include "phonesim/phone.h"
#include "usb/virtual_bus.h"

namespace {

// Exit statuses, one per kind of failure a script may want to tell apart.
enum Exit {
  kOk = 0,
  kFailed = 1,
  // Returned only by argument checks that run before connect_phone, so a script that sees 2 knows
  // that no phone was contacted.
  kUsage = 2,
  kNoDevice = 3,
  kKeyRefused = 4,
  // Reached in two ways: the library reports kPhoneFail, or the package manager's output lacks
  // "Success".
  kPhoneFail = 5,
  kTimeout = 6,
};

// The closing lines spell out the Exit values as text, so a changed number has to be changed here
// too.
constexpr const char* kUsageText =
    "usage: kslink-adb [-s usb|tcp:HOST:PORT] [--keys DIR] COMMAND\n"
    "  shell COMMAND...           run a command line on the phone, print its output\n"
    "  push LOCAL REMOTE [MODE]   copy a file to the phone (MODE in octal, e.g. 0755)\n"
    "  pull REMOTE LOCAL          copy a file from the phone\n"
    "  install APK                push and install a package\n"
    "  uninstall PACKAGE          remove a package\n"
    "  keygen [--force]           create the key pair in the key folder (--force replaces\n"
    "                             an existing pair)\n"
    "-s usb (default) opens the first phone on the USB backend (KSLINK_USB_BACKEND);\n"
    "-s tcp:HOST:PORT connects to a phone's network adbd.\n"
    "--keys DIR names the key folder (default: key_path of the configuration).\n"
    "--timeout MS bounds the whole operation: connecting, the wait for the user's decision\n"
    "  and every answer the phone owes (opening a stream, taking a write, file copies)\n"
    "  end within MS of the start; a shell command's output is waited for as long as the\n"
    "  command runs.\n"
    "KSLINK_DEBUG=xadb:5 prints the ADB host's log lines (module tag xadb; levels 0 to 5)\n"
    "  on standard error.\n"
    "Exit status: 0 done, 1 failed, 2 usage, 3 no device, 4 key refused, 5 the phone\n"
    "reported a failure, 6 time-out.\n";

// Hands the code back so that a caller can print the line and leave in one statement, as in return
// fail(...).
int fail(Exit code, const std::string& text) {
  std::fprintf(stderr, "kslink-adb: error: %s\n", text.c_str());
  return code;
}

// Prints the library's last failure as the one line on standard error.
int fail_from_library(const std::string& fallback) {
  // The library's own text wins, and the caller's fallback appears only when that text is empty. A
  // kind without a case of its own becomes kFailed.
  adb::LastError e = adb::last_error();
  std::string text = e.text.empty() ? fallback : e.text;
  switch (e.kind) {
    case adb::ErrorKind::kNoDevice:
      return fail(kNoDevice, text);
    case adb::ErrorKind::kKeyRefused:
      return fail(kKeyRefused, text);
    case adb::ErrorKind::kPhoneFail:
      return fail(kPhoneFail, text);
    case adb::ErrorKind::kTimeout:
      return fail(kTimeout, text);
    default:
      return fail(kFailed, text);
  }
}

// Works on local files alone, which is why run calls it before any connection. An empty dir means
// the configured folder, and an empty path from key_file_path is reported as a folder name that is
// too long.
int keygen(const std::string& dir, bool force) {
  std::string file = adb::key_file_path(dir.empty() ? adb::configured_key_dir() : dir);
  if (file.empty()) return fail(kFailed, "key folder name too long");
  // The phones trust the pair there: replacing it must be asked for.
  struct stat st {};
  // Either half counts as an existing pair: a lone ".pub" file is enough to refuse without
  // --force.
  if (!force && (::stat(file.c_str(), &st) == 0 || ::stat((file + ".pub").c_str(), &st) == 0)) {
    return fail(kFailed, "a key pair already exists in '" + file + "' (--force replaces it)");
  }
  if (!adb::generate_key(file)) return fail(kFailed, "cannot write the key pair to '" + file + "'");
  std::printf("%s\n%s.pub\n", file.c_str(), file.c_str());
  return kOk;
}

// On the virtual bus there is no phone unless we plug one in: the simulated phone, for as
// long as this program runs.
std::unique_ptr<phonesim::Phone> plug_simulated_phone() {
  // A null result is the normal case: with the variable unset or naming another backend, a real
  // phone is expected.
  const char* backend = std::getenv("KSLINK_USB_BACKEND");
  if (backend == nullptr || std::string(backend) != "virtual") return nullptr;
  auto phone = std::make_unique<phonesim::Phone>(usb::VirtualBus::shared());
  phone->plug();
  // Gives the phone time to reach its normal state before connect_phone lists the devices.
  phone->wait_state(phonesim::PhoneState::kNormal, 5000);
  return phone;
}

// The target is "usb" or the HOST:PORT text that run has already freed of its "tcp:" prefix. Both
// ways only choose the transport; the connection itself is made by adb_start_server at the end.
int connect_phone(const std::string& target) {
  if (target != "usb") {
    if (adb_set_tcp_target(target.c_str()) != 0) return fail(kFailed, "bad target");
  } else {
    // The order matters: the backend must be up before phones can be listed, and index 0 below
    // exists only if the list is not empty.
    if (if_usb_init() != 0) return fail(kNoDevice, "no device (the USB backend did not start)");
    if (if_usb_get_aoa_phone_list(nullptr) <= 0) return fail(kNoDevice, "no device");
    int r = if_usb_open_phone_with_adb(0);
    if (r == KSLINK_ERROR_NO_ADB)
      return fail(kNoDevice, "no device (the phone has no ADB interface)");
    // Success is 1 here, unlike the neighbouring calls, which return 0.
    if (r != 1)
      return fail(kNoDevice, "no device (cannot open the phone: " + std::to_string(r) + ")");
  }
  if (adb_start_server() != 0) return fail_from_library("cannot connect to the phone");
  return kOk;
}

// The words are joined by single spaces and not quoted, so the phone's shell splits the line
// afresh: "ls", "-l", "/sdcard" become "ls -l /sdcard". Quoting meant for the phone has to be part
// of the words.
int run_shell(const std::vector<std::string>& words) {
  std::string command;
  for (const auto& w : words) command += (command.empty() ? "" : " ") + w;
  // Each piece is printed as it arrives: a long command shows its progress.
  auto print = [](std::string_view piece) {
    std::fwrite(piece.data(), 1, piece.size(), stdout);
    std::fflush(stdout);
  };
  if (adb::shell(command, print) != 0) return fail_from_library("shell failed");
  return kOk;
}

// Prints the package manager's output; without "Success" in it, its text (or `fallback`)
// is the failure.
int package_manager_result(std::string output, const char* fallback) {
  // The output goes to standard output in both cases. On failure it appears again in the error
  // line, without its trailing line ends: "Failure [X]\r\n" is reported as "Failure [X]".
  std::fwrite(output.data(), 1, output.size(), stdout);
  if (output.find("Success") != std::string::npos) return kOk;
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
  return fail(kPhoneFail, output.empty() ? fallback : output);
}

int run_install(const std::string& apk) {
  // Only the last path component is used on the phone: "out/app.apk" and "app.apk" both become
  // "/data/local/tmp/app.apk".
  auto slash = apk.rfind('/');
  std::string remote =
      "/data/local/tmp/" + (slash == std::string::npos ? apk : apk.substr(slash + 1));
  if (adb_push(apk.c_str(), remote.c_str(), 0) != 0) return fail_from_library("push failed");
  std::string output;
  // The name comes from the command line and goes through the phone's shell, so it is quoted to
  // stay one argument. A result of 0 only means that the command ran; whether the package was
  // installed is read from the output.
  int r = adb::shell("pm install " + adb::shell_quote(remote), output);
  adb_rm(remote.c_str());
  if (r != 0) return fail_from_library("install failed");
  return package_manager_result(std::move(output), "install failed");
}

int run_uninstall(const std::string& package) {
  std::string output;
  // As with install, 0 does not yet mean that the package is gone; package_manager_result decides
  // that from the text.
  if (adb::shell("pm uninstall " + adb::shell_quote(package), output) != 0) {
    return fail_from_library("uninstall failed");
  }
  return package_manager_result(std::move(output), "uninstall failed");
}

int run(int argc, char** argv) {
  std::string target = "usb";
  std::string keys;
  int i = 1;
  // Options end at the first word that is not one, so dashes after the command, as in "shell ls
  // -l", reach the command untouched. An option lacking its value also ends the loop and is then
  // refused as an unknown command.
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kUsageText, stdout);
      return kOk;
    }
    if (a == "-s" && i + 1 < argc) {
      target = argv[++i];
      if (target.rfind("tcp:", 0) == 0) {
        target = target.substr(4);
      } else if (target != "usb") {
        return fail(kUsage, "-s takes usb or tcp:HOST:PORT");
      }
    } else if (a == "--keys" && i + 1 < argc) {
      keys = argv[++i];
    } else if (a == "--timeout" && i + 1 < argc) {
      char* end = nullptr;
      long ms = std::strtol(argv[++i], &end, 10);
      // The upper bound is one hour. An empty value parses as 0 and is refused, and "10s" is
      // refused because parsing stops at the "s".
      if (*end != '\0' || ms <= 0 || ms > 3600000) return fail(kUsage, "bad time-out");
      adb::Options options;
      options.auth_wait_ms = static_cast<unsigned>(ms);
      options.stream_wait_ms = static_cast<unsigned>(ms);
      // The deadline is fixed while the options are read, so the time spent connecting counts
      // against it. The steady clock keeps it unaffected by changes to the system time.
      options.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
      adb::set_options(options);
    } else {
      break;
    }
  }
  if (i >= argc) return fail(kUsage, "no command (see --help)");
  std::string command = argv[i++];
  std::vector<std::string> args(argv + i, argv + argc);
  if (command == "keygen") {
    bool force = args.size() == 1 && args[0] == "--force";
    if (!args.empty() && !force) return fail(kUsage, "keygen takes only --force");
    return keygen(keys, force);
  }

  auto want = [&](size_t low, size_t high) { return args.size() >= low && args.size() <= high; };
  // Each command is checked together with its argument count, both limits included, so the code
  // below can index args without testing its size, except for push's optional MODE.
  bool known = (command == "shell" && want(1, 1000)) || (command == "push" && want(2, 3)) ||
               (command == "pull" && want(2, 2)) || (command == "install" && want(1, 1)) ||
               (command == "uninstall" && want(1, 1));
  if (!known) return fail(kUsage, "bad command or arguments: " + command + " (see --help)");
  int mode = 0;
  if (command == "push" && args.size() == 3) {
    char* end = nullptr;
    // Base 8 with or without a leading zero: "0755" and "755" both give 0755, and with S_IFREG
    // added the mode sent is 0100755. Without MODE the value stays 0.
    long m = std::strtol(args[2].c_str(), &end, 8);
    if (*end != '\0' || m <= 0 || m > 07777) return fail(kUsage, "bad mode '" + args[2] + "'");
    mode = static_cast<int>(m | S_IFREG);
  }

  adb_set_key_dir(keys.c_str());
  // Held in a local of run so that the simulated phone outlives the command and adb_kill_server;
  // it is unplugged from this scope only when run returns.
  auto simulated = target == "usb" ? plug_simulated_phone() : nullptr;
  if (int r = connect_phone(target); r != kOk) return r;
  int result;
  if (command == "shell") {
    result = run_shell(args);
  } else if (command == "push") {
    result = adb_push(args[0].c_str(), args[1].c_str(), mode) == 0
                 ? kOk
                 : fail_from_library("push failed");
  } else if (command == "pull") {
    result =
        adb_pull(args[0].c_str(), args[1].c_str()) == 0 ? kOk : fail_from_library("pull failed");
  } else if (command == "install") {
    result = run_install(args[0]);
  } else {
    result = run_uninstall(args[0]);
  }
  if (result == kOk && (command == "push" || command == "pull")) {
    std::string stats = adb::last_stats_line();
    if (!stats.empty()) std::printf("%s\n", stats.c_str());
  }
  // Comes last because the failure texts and the statistics line have been read from the library
  // by now.
  adb_kill_server();
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  // Log lines only for the modules KSLINK_DEBUG lists, on standard error: standard output
  // carries what the phone printed.
  const char* debug = std::getenv("KSLINK_DEBUG");
  // Without the variable no log is opened, and standard error carries just the error lines.
  if (debug != nullptr && *debug != '\0') kslink_log_init("/dev/stderr", 0);
  int r = run(argc, argv);
  std::fflush(stdout);
  kslink_log_deinit();
  return r;
}
