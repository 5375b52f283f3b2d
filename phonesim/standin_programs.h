// The phone-side helper programs as stand-ins: files whose first line names the tool and
// the SDK levels its build serves ("#!phonesim-tool NAME MIN MAX", MIN and MAX may be the
// words MIN and MAX), run by the simulated shell by that line. Outside its levels a
// build prints nothing usable, as a real binary of the wrong build does. What each prints:
//   getsdkver              "sdk_ver:LEVEL"
//   kslink_md5 NAME...     "kslink_md5 launched OK!", then "NAME:MD5" per name (upper case;
//                          a name without a folder is looked for beside the tool)
//   findpids NAME          "findpids:PID" of the first process of that name (0: none)
//   omsm_check             "omsm_check:OK" while the watchdog runs, else "omsm_check:NG"
//   oms_monitor            starts the watchdog in the background (it outlives the shell
//                          and the ADB connection) and returns; the watchdog keeps the
//                          capture server /data/local/tmp/ooomserver running
//   ooomserver*            starts the capture server in the background (one at a time)
//   qivcontrol             the dex: app_process with CLASSPATH naming it starts the
//                          capture service "qivcontrol" in the background
// `kill -USR1 PID` (any signal) stops a background program; `ps` lists them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "phonesim/adbd_system.h"

namespace phonesim {

constexpr int kAnyLevel = 32767;  // MAX

// The bytes of a stand-in program: its first line, then filler up to `size` bytes in all
// that depends on every argument, so that each build has an MD5 of its own.
std::vector<uint8_t> make_stand_in_program(std::string_view tool, int min_sdk, int max_sdk,
                                           size_t size);

// The first line's tool name and levels; false when the bytes are not a stand-in program.
struct StandInHeader {
  std::string tool;
  int min_sdk = 0, max_sdk = kAnyLevel;
};
bool parse_stand_in_header(std::string_view content, StandInHeader* out);

// The helper programs an app that offers the copy path keeps in its own folder, built
// for the phone's level: findpids, omsm_check, oms_monitor, ooomserver, ooomserver4.0 to
// ooomserver4.4 and Control.dex.
void write_app_assets(AdbdSystem& system, const std::string& folder);

// True while a capture server runs on the phone (a process named ooomserver... or the
// dex's qivcontrol).
bool capture_server_running(const AdbdSystem& system);

// The helper programs of one phone, with the background programs they start. Tools are
// registered on the system by install(); the object stops and joins its background
// programs in stop() (and its destructor).
class StandInPrograms : public std::enable_shared_from_this<StandInPrograms> {
 public:
  // Registers every tool on `system` and writes /system/bin/app_process. The system must
  // outlive the object's stop().
  static std::shared_ptr<StandInPrograms> install(AdbdSystem& system);
  ~StandInPrograms();
  StandInPrograms(const StandInPrograms&) = delete;
  StandInPrograms& operator=(const StandInPrograms&) = delete;

  // Writes /system/bin/app_process again (after AdbdSystem::reset()).
  void write_system_files();
  // Kills the background programs and joins their threads; later starts are refused.
  void stop();

  // Knobs.
  // The watchdog's start does nothing: "omsm_check" never reports it running.
  void set_watchdog_never_up(bool on) { watchdog_never_up_ = on; }
  // A tool that prints nothing usable on this phone, whatever its build (e.g. "getsdkver",
  // "kslink_md5"): as if the phone could not run it.
  void set_unusable(const std::string& tool, bool unusable);
  // How often the watchdog looks at the capture server.
  void set_watchdog_period_ms(int ms) { watchdog_period_ms_ = ms; }

  // The id of the first background program of that name that runs, 0 when none.
  int background_pid(const std::string& name) const;
  // Whether a capture server started in the background runs.
  bool capture_background_running() const;
  // Background programs started so far (watchdogs, capture servers, dex), for tests.
  int background_starts() const { return background_starts_.load(); }

 private:
  explicit StandInPrograms(AdbdSystem& system) : system_(system) {}
  void register_tools();
  bool unusable(const std::string& tool) const;
  // Starts fn as a background process named `name` that no connection owns; false when
  // stopped or too many run.
  bool start_background(const std::string& name, std::function<void(adbd::Process&)> fn);
  void watchdog(adbd::Process& self);
  void reap_locked();

  AdbdSystem& system_;
  std::atomic<bool> watchdog_never_up_{false};
  std::atomic<int> watchdog_period_ms_{100};
  std::atomic<int> background_starts_{0};

  mutable std::mutex mu_;  // guards unusable_, threads_, running_, stopped_
  std::set<std::string> unusable_;
  struct Background {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Background> threads_;
  std::map<int, std::string> running_;  // background programs by process id
  bool stopped_ = false;
};

}  // namespace phonesim
