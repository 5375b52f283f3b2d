/*
 * Builds helper programs as a text header plus filler bytes; what a program does lives in a
 * function registered on the system under the tool name in its header. A call first passes a
 * common gate that reads the called file's header and compares its levels with the phone's, and
 * only then reaches the tool's own function. Tools that must go on running hand a function to
 * start_background, which pairs a simulated process with a real thread. The running programs,
 * thread list, unusable tools and stopped flag share one mutex, and tools find each other's
 * background programs through the running map. stop() needs the system alive, because it kills
 * through it before joining.
 */
#include "phonesim/standin_programs.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <sstream>

#include "phonesim/adbd_shell.h"
#include "phonesim/digest.h"

namespace phonesim {

namespace {

constexpr std::string_view kMagic = "#!phonesim-tool ";
constexpr std::string_view kToolFolder = "/data/local/tmp";
// Background programs that no connection owns; no connection id reaches this.
constexpr uint64_t kBackgroundOwner = ~uint64_t{0};
// start_background reaps finished threads before it compares with this, so only programs not yet
// marked done count.
constexpr size_t kMaxBackground = 64;
constexpr int kMaxLevel = kAnyLevel;

// Both words give the caller's fallback, so the position decides the bound, not the word: "MAX" in
// the lower place yields 0. A number must fill the whole word: "23x" is refused, although 23 has
// then already been stored in *out.
bool parse_level(std::string_view word, int fallback, int* out) {
  if (word == "MIN" || word == "MAX") {
    *out = fallback;
    return true;
  }
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), *out);
  return ec == std::errc() && end == word.data() + word.size();
}

// Runs of blanks give no empty words, and a carriage return at the end of the line is dropped as
// whitespace.
std::vector<std::string> words_of(std::string_view line) {
  std::vector<std::string> out;
  std::istringstream in{std::string(line)};
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Text that is not a number gives 0, which the gate accepts only for builds whose lower bound is 0
// or less.
int sdk_level(const AdbdSystem& system) {
  return std::atoi(system.property("ro.build.version.sdk").c_str());
}

// The header of the program being run (args[0] is the path it was called by).
bool header_of(adbd::Invocation& call, StandInHeader* out) {
  // The file is read at each call, so overwriting it with another build changes the outcome of the
  // next run.
  adbd::FileData data;
  if (call.system.fs().read(call.path(call.args[0]), &data) != adbd::FsError::kNone) return false;
  return parse_stand_in_header({reinterpret_cast<const char*>(data->data()), data->size()}, out);
}

// What a binary of another build does on this phone: the loader refuses it.
int refuse_build(adbd::Invocation& call) {
  // The message goes to the error stream only; a caller that parses the standard output finds
  // nothing there and has just the exit code 1.
  call.err.write("CANNOT LINK EXECUTABLE \"" + call.args[0] +
                 "\": cannot locate symbol \"__register_atfork\"\n");
  return 1;
}

// The prefix match is needed because a server's process is named after the file it was started
// from, such as ooomserver4.2.
bool is_capture_server(const std::string& name) {
  return name.rfind("ooomserver", 0) == 0 || name == "qivcontrol";
}

// The body of a background program that runs until it is killed.
void wait_until_killed(adbd::Process& p) {
  // The hour bounds one wait, not the program's life: the loop repeats while wait_ms returns true
  // and leaves at the first false.
  while (p.wait_ms(3600 * 1000)) {
  }
}

// Searches the system's whole process list, not just the programs started here.
int first_pid(const AdbdSystem& system, const std::string& name) {
  for (const auto& p : const_cast<AdbdSystem&>(system).processes().list()) {
    if (p.name == name) return p.pid;
  }
  return 0;
}

}  // namespace

// Bounds at the ends become words: (0, 15) writes "MIN 15" and (16, 32767) writes "16 MAX". A size
// smaller than the header does not cut it; the result is then the header alone.
std::vector<uint8_t> make_stand_in_program(std::string_view tool, int min_sdk, int max_sdk,
                                           size_t size) {
  std::string head(kMagic);
  head += std::string(tool) + " " + (min_sdk <= 0 ? "MIN" : std::to_string(min_sdk)) + " " +
          (max_sdk >= kMaxLevel ? "MAX" : std::to_string(max_sdk)) + "\n";
  std::vector<uint8_t> out(head.begin(), head.end());
  // Filler from a small generator seeded by the header: every build differs.
  uint32_t x = 2166136261u;
  // FNV-1a over the header, so equal arguments give equal bytes on every run. The size is not in
  // the seed: a longer file of the same build begins with the bytes of the shorter one.
  for (char c : head) x = (x ^ static_cast<uint8_t>(c)) * 16777619u;
  out.reserve(std::max(size, out.size()));
  while (out.size() < size) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out.push_back(static_cast<uint8_t>(x));
  }
  return out;
}

// The levels are optional: a line with just a tool name keeps the defaults, 0 to kAnyLevel. The
// result is built in a local and copied at the end, so a failed parse leaves *out as it was.
bool parse_stand_in_header(std::string_view content, StandInHeader* out) {
  // Without a newline find gives npos and the whole content is taken as the line.
  const std::string_view line = content.substr(0, content.find('\n'));
  if (line.substr(0, kMagic.size()) != kMagic) return false;
  const auto words = words_of(line.substr(kMagic.size()));
  if (words.empty()) return false;
  StandInHeader h;
  h.tool = words[0];
  if (words.size() >= 2 && !parse_level(words[1], 0, &h.min_sdk)) return false;
  if (words.size() >= 3 && !parse_level(words[2], kMaxLevel, &h.max_sdk)) return false;
  *out = h;
  return true;
}

// Both bounds are the phone's level at the time of writing, so these files are refused if the SDK
// property changes afterwards.
void write_app_assets(AdbdSystem& system, const std::string& folder) {
  const int level = sdk_level(system);
  system.fs().mkdir(folder, 0755, true);
  auto put = [&](const std::string& name, std::string_view tool, size_t size) {
    system.write_file(folder + "/" + name, make_stand_in_program(tool, level, level, size), 0700);
  };
  put("findpids", "findpids", 8192);
  put("omsm_check", "omsm_check", 8192);
  put("oms_monitor", "oms_monitor", 16384);
  put("ooomserver", "ooomserver", 65536);
  // The numbered copies carry the tool name "ooomserver" in their headers, so they all run the
  // same function.
  for (int i = 0; i <= 4; ++i) put("ooomserver4." + std::to_string(i), "ooomserver", 65536);
  put("Control.dex", "qivcontrol", 32768);
}

// Looks at every process on the system, whoever started it, whereas capture_background_running()
// knows only the programs in running_.
bool capture_server_running(const AdbdSystem& system) {
  const auto list = const_cast<AdbdSystem&>(system).processes().list();
  return std::any_of(list.begin(), list.end(),
                     [](const adbd::ProcessInfo& p) { return is_capture_server(p.name); });
}

std::shared_ptr<StandInPrograms> StandInPrograms::install(AdbdSystem& system) {
  // The constructor is private, which rules out make_shared. Registration waits until the
  // shared_ptr exists, because weak_from_this() is empty before that.
  std::shared_ptr<StandInPrograms> programs(new StandInPrograms(system));
  programs->register_tools();
  return programs;
}

// A std::thread destroyed while joinable terminates the whole process, so the threads must be
// joined before threads_ goes. After an earlier stop() there are none left to join.
StandInPrograms::~StandInPrograms() { stop(); }

void StandInPrograms::stop() {
  std::vector<Background> threads;
  {
    // The flag is set under the lock that start_background holds throughout, so a program either
    // started before this and is killed below, or is refused. The joins happen outside the lock
    // because each thread takes it on its way out; joining under it would deadlock.
    std::lock_guard lock(mu_);
    stopped_ = true;
    threads.swap(threads_);
  }
  system_.processes().kill_owner(kBackgroundOwner);
  for (Background& b : threads) {
    if (b.thread.joinable()) b.thread.join();
  }
}

// Takes the registered tool name, not a file name: "ooomserver" also disables ooomserver4.0. It
// acts on later calls; programs already in the background go on.
void StandInPrograms::set_unusable(const std::string& tool, bool unusable) {
  std::lock_guard lock(mu_);
  if (unusable) {
    unusable_.insert(tool);
  } else {
    unusable_.erase(tool);
  }
}

bool StandInPrograms::unusable(const std::string& tool) const {
  std::lock_guard lock(mu_);
  return unusable_.count(tool) > 0;
}

bool StandInPrograms::capture_background_running() const {
  std::lock_guard lock(mu_);
  return std::any_of(running_.begin(), running_.end(),
                     [](const auto& entry) { return is_capture_server(entry.second); });
}

int StandInPrograms::background_pid(const std::string& name) const {
  std::lock_guard lock(mu_);
  // The map is ordered by process id, so among equal names the lowest id is returned.
  for (const auto& [pid, n] : running_) {
    if (n == name) return pid;
  }
  return 0;
}

// The caller holds mu_. Joining under the lock cannot deadlock here, because a thread sets done as
// its last step, after it has released the lock.
void StandInPrograms::reap_locked() {
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
}

bool StandInPrograms::start_background(const std::string& name,
                                       std::function<void(adbd::Process&)> fn) {
  // Held to the end, so the new thread cannot erase its entry from running_ before that entry and
  // its thread record are in place.
  std::lock_guard lock(mu_);
  reap_locked();
  if (stopped_ || threads_.size() >= kMaxBackground) return false;
  auto process = system_.processes().start(name, kBackgroundOwner);
  auto done = std::make_shared<std::atomic<bool>>(false);
  ++background_starts_;
  running_[process->pid()] = name;
  threads_.push_back({std::thread([this, process, done, fn = std::move(fn)] {
                        fn(*process);
                        {
                          std::lock_guard lock(mu_);
                          running_.erase(process->pid());
                        }
                        system_.processes().finish(process->pid());
                        // Must stay last: from here on reap_locked() may join this thread while
                        // holding mu_, so nothing after it may take the lock.
                        done->store(true);
                      }),
                      done});
  return true;
}

// The first check comes at once, before any wait. A running qivcontrol counts as a capture server
// too, so none is started beside it.
void StandInPrograms::watchdog(adbd::Process& self) {
  const std::string server = std::string(kToolFolder) + "/ooomserver";
  do {
    if (!capture_background_running()) {
      adbd::FileData data;
      StandInHeader h;
      // The level and the file are looked at afresh each round, so a server file that arrives
      // later is picked up. It must have the owner's execute bit (0100), name the tool
      // "ooomserver" and cover the phone's level.
      const int level = sdk_level(system_);
      const auto info = system_.fs().stat(server);
      if (info && (info->mode & 0100) != 0 &&
          system_.fs().read(server, &data) == adbd::FsError::kNone &&
          parse_stand_in_header({reinterpret_cast<const char*>(data->data()), data->size()}, &h) &&
          h.tool == "ooomserver" && level >= h.min_sdk && level <= h.max_sdk) {
        // The result is ignored because a refused start is simply tried again in the next round.
        start_background("ooomserver", wait_until_killed);
      }
    }
  } while (self.wait_ms(watchdog_period_ms_.load()));
}

void StandInPrograms::register_tools() {
  // The registered functions may outlive this object, so they hold it weakly; once it is gone, a
  // call is refused like a wrong build.
  std::weak_ptr<StandInPrograms> weak = weak_from_this();
  // Every tool first checks its build against the phone's level and the knobs.
  auto add = [&](const std::string& name,
                 std::function<int(StandInPrograms&, adbd::Invocation&)> fn) {
    system_.register_tool(name, [weak, name, fn](adbd::Invocation& call) {
      auto self = weak.lock();
      StandInHeader h;
      if (!self || !header_of(call, &h)) return refuse_build(call);
      const int level = sdk_level(call.system);
      if (level < h.min_sdk || level > h.max_sdk || self->unusable(name)) return refuse_build(call);
      return fn(*self, call);
    });
  };
  add("getsdkver", [](StandInPrograms&, adbd::Invocation& call) {
    call.out.write("sdk_ver:" + std::to_string(sdk_level(call.system)) + "\n");
    return 0;
  });
  add("kslink_md5", [](StandInPrograms&, adbd::Invocation& call) {
    std::string out = "kslink_md5 launched OK!\n";
    const std::string own_folder = adbd::FileSystem::dirname(call.path(call.args[0]));
    for (size_t i = 1; i < call.args.size(); ++i) {
      const std::string& name = call.args[i];
      // Run as /data/local/tmp/kslink_md5, the name "a.apk" means /data/local/tmp/a.apk, while
      // "x/a.apk" is resolved by call.path. The output repeats the name as it was given.
      const std::string path =
          name.find('/') == std::string::npos ? own_folder + "/" + name : call.path(name);
      adbd::FileData data;
      const bool read = call.system.fs().read(path, &data) == adbd::FsError::kNone;
      // A file that cannot be read is reported in its line as NOFILE; the exit code stays 0.
      out += name + ":" + (read ? md5_hex(*data, true) : std::string("NOFILE")) + "\n";
    }
    call.out.write(out);
    return 0;
  });
  add("findpids", [](StandInPrograms& self, adbd::Invocation& call) {
    int pid = 0;
    if (call.args.size() > 1) {
      pid = self.background_pid(call.args[1]);
      // Other names fall back to the whole process list, but the watchdog is reported only when
      // this object runs it, which keeps the answer in step with omsm_check.
      if (pid == 0 && call.args[1] != "oms_monitor") pid = first_pid(call.system, call.args[1]);
    }
    call.out.write("findpids:" + std::to_string(pid) + "\n");
    return 0;
  });
  add("omsm_check", [](StandInPrograms& self, adbd::Invocation& call) {
    call.out.write(self.background_pid("oms_monitor") != 0 ? "omsm_check:OK\n" : "omsm_check:NG\n");
    return 0;
  });
  add("oms_monitor", [](StandInPrograms& self, adbd::Invocation&) {
    // Returns success without starting anything, so the exit code does not prove that the watchdog
    // runs; omsm_check does.
    if (self.watchdog_never_up_.load() || self.background_pid("oms_monitor") != 0) return 0;
    std::weak_ptr<StandInPrograms> w = self.weak_from_this();
    return self.start_background("oms_monitor",
                                 [w](adbd::Process& p) {
                                   if (auto s = w.lock()) s->watchdog(p);
                                 })
               ? 0
               : 1;
  });
  add("ooomserver", [](StandInPrograms& self, adbd::Invocation& call) {
    if (self.capture_background_running()) {
      call.err.write("ooomserver: bind: Address already in use\n");
      return 1;
    }
    // The process takes the name of the file, so a server started from ooomserver4.2 is found by
    // findpids under that name, not as "ooomserver".
    const std::string name = adbd::FileSystem::basename(call.args[0]);
    return self.start_background(name, wait_until_killed) ? 0 : 1;
  });
  add("qivcontrol", [](StandInPrograms& self, adbd::Invocation&) {
    // Unlike ooomserver, which fails when a capture server is already up, this reports success and
    // leaves the running one in place.
    if (self.capture_background_running()) return 0;
    return self.start_background("qivcontrol", wait_until_killed) ? 0 : 1;
  });
  // app_process runs the dex that CLASSPATH names.
  system_.register_tool("app_process", [](adbd::Invocation& call) {
    // app_process skips the common gate; the level check happens when the dex's own tool runs.
    const std::string dex = call.shell.variable("CLASSPATH");
    adbd::FileData data;
    StandInHeader h;
    if (dex.empty() || call.system.fs().read(call.path(dex), &data) != adbd::FsError::kNone ||
        !parse_stand_in_header({reinterpret_cast<const char*>(data->data()), data->size()}, &h)) {
      call.err.write("Error: Could not find class in " + dex + "\n");
      return 1;
    }
    const ToolFunction tool = call.system.tool(h.tool);
    if (!tool) {
      call.err.write("Error: Could not find class in " + dex + "\n");
      return 1;
    }
    // The dex path becomes args[0] because the gate reads the header from there. The arguments
    // given to app_process itself are not passed on.
    adbd::Invocation inner{call.system, call.shell, call.process, {call.path(dex)},
                           call.in,     call.out,   call.err};
    return tool(inner);
  });
  write_system_files();
}

void StandInPrograms::write_system_files() {
  // No levels and no filler: the parser's defaults make it valid from 0 to kAnyLevel.
  const std::string app_process = "#!phonesim-tool app_process\n";
  system_.write_file("/system/bin/app_process",
                     {reinterpret_cast<const uint8_t*>(app_process.data()), app_process.size()},
                     0755);
}

}  // namespace phonesim
