// The run command's walk: qivmain with a simulated phone, driven through its phone
// control. It prints each step with its time: a phone seen for the first time plugged and
// found, prepared over ADB (the companion app installed, the capture helpers pushed, with
// the preparation's timed steps), linked, its picture drawn in the mirror window (or,
// headless, written as a PNG), unplugged, waiting, the same phone plugged again (nothing
// pushed this time), linked again, and the end with SIGTERM. With --soak N it plugs and
// unplugs N times at random moments instead and checks what the process leaves behind.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "platform/named_event.h"
#include "platform/platform.h"
#include "platform/shared_memory.h"
#include "tools/qivmain_session.h"

namespace {

constexpr int kLinkTimeoutMs = 30000;
constexpr int kEndGraceMs = 5000;
constexpr int kMaxCycles = 100000;
constexpr int kSteadyMs = 500;  // counts unchanged this long are where they settle
constexpr int kPreparationLinesMs = 200;
// The HMI's Bluetooth side, played by the walk: the car is paired with the simulated
// phone (its default address).
constexpr const char* kPhoneBtAddress = "02:00:00:00:00:01";
constexpr const char* kCarAddressMapping = "MAPPING_MARLOLINK_BTADDRESS_20150115";
constexpr const char* kBtConnectEvent = "QIVMAIN_EVENT_NOTIFY_QIVLINK_BT_CONNECT";
constexpr const char* kLinkInEvent = "Marlo_Link_Usb_Connect_Event";

int64_t g_start_ms = 0;

void step(const char* format, ...) __attribute__((format(printf, 1, 2)));
void step(const char* format, ...) {
  std::printf("[%8.3f s] ", static_cast<double>(platform::monotonic_ms() - g_start_ms) / 1000.0);
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::printf("\n");
  std::fflush(stdout);
}

struct Options {
  std::string qivmain;
  std::string root;
  int show_seconds = 5;
  int soak_cycles = 0;
  unsigned seed = 0;
};

// qivmain's configuration for the walk: KSLINK_CONF when set; else one written into the
// runtime folder with the ADB key folder there and the phone preparation's settings that
// the build wrote beside the root (<root>/kslink-prepare.conf). "" when it cannot be written.
std::string walk_config(const std::string& root) {
  if (const char* named = std::getenv("KSLINK_CONF"); named != nullptr && *named != '\0') {
    return named;
  }
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(platform::runtime_dir()) / "walk";
  std::error_code ec;
  fs::create_directories(dir / "keys", ec);
  if (ec) return {};
  std::string text;
  if (std::ifstream prepare(fs::path(root) / "kslink-prepare.conf"); prepare) {
    text.assign(std::istreambuf_iterator<char>(prepare), std::istreambuf_iterator<char>());
  }
  // The assistant server on any free port (qivmain names it; a test may run beside).
  text += "\n[assistant]\nport=0\n";
  const std::string files = "[files_path]\n";
  const std::string keys = "key_path=" + (dir / "keys").string() + "\n";
  if (const size_t at = text.find(files); at != std::string::npos) {
    text.insert(at + files.size(), keys);
  } else {
    text += "\n" + files + keys;
  }
  const fs::path conf = dir / "kslink.conf";
  std::ofstream out(conf, std::ios::trunc);
  out << text;
  return out.flush() ? conf.string() : std::string();
}

void usage() {
  std::printf(R"(Usage: kslink-qivmain-walk [--qivmain PATH] [--root DIR] [--show SECONDS]
                           [--soak N [--seed S]]
Runs qivmain with its phone control and walks one simulated phone through it: seen for
the first time (no companion app: qivmain installs it and provisions the capture over
ADB), found, linked, its picture in the mirror window (headless: a PNG snapshot),
unplugged, waiting, plugged again (nothing pushed), linked again; then SIGTERM, which must
end qivmain with 0 within 5 s. Each step is printed with its time, and each attach with
the preparation's timed steps and the files pushed.

  --qivmain PATH   the program (default: <build>/host/qivmain beside this one)
  --root DIR       KSLINK_ROOT for qivmain (default: <build>/root, the drawn bitmaps)
qivmain's configuration is KSLINK_CONF when set, else one written into the runtime folder
(walk/kslink.conf) with the ADB key folder beside it and the phone preparation's settings
of <root>/kslink-prepare.conf.
  --show SECONDS   with a display, how long the phone's picture stays before the unplug
                   (default 5)
  --soak N         N plug/unplug cycles at random moments (0 to 3 s apart) instead; every
                   plug must end in a link or in one reported failure, and afterwards the
                   process's threads and open files must be back to their count before the
                   first plug, and a phone must still link
  --seed S         the soak's random seed (default: from the clock; printed)

Exit status: 0 every step went through; 1 a step failed; 2 bad usage.
)");
}

bool parse(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto number = [&](int low, int high, int* out) {
      if (i + 1 >= argc) return false;
      char* end = nullptr;
      const long v = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || v < low || v > high) return false;
      *out = static_cast<int>(v);
      return true;
    };
    int seed = 0;
    if (arg == "--help") {
      usage();
      std::exit(0);
    } else if (arg == "--qivmain" && i + 1 < argc) {
      o->qivmain = argv[++i];
    } else if (arg == "--root" && i + 1 < argc) {
      o->root = argv[++i];
    } else if (arg == "--show") {
      if (!number(0, 3600, &o->show_seconds)) return false;
    } else if (arg == "--soak") {
      if (!number(1, kMaxCycles, &o->soak_cycles)) return false;
    } else if (arg == "--seed") {
      if (!number(0, 2147483647, &seed)) return false;
      o->seed = static_cast<unsigned>(seed);
    } else {
      return false;
    }
  }
  return true;
}

bool failed(const char* what) {
  step("FAILED: %s", what);
  return false;
}

// Plugs a normal phone and waits until it is linked and its first frame drawn.
// qivmain's lines from the given one on that start with prefix.
std::vector<std::string> lines_from(const tools::QivmainSession& q, size_t first,
                                    const std::string& prefix) {
  std::vector<std::string> out;
  const std::vector<std::string> all = q.lines();
  for (size_t i = first; i < all.size(); ++i) {
    if (all[i].rfind(prefix, 0) == 0) out.push_back(all[i]);
  }
  return out;
}

// Plugs with the request, waits for the link and the first frame drawn, and prints the
// phone's preparation (its timed steps and the files pushed); the number of files pushed
// goes to *pushed.
bool plug_and_link(tools::QivmainSession& q, const char* again, const char* request = "plug normal",
                   size_t* pushed = nullptr) {
  const size_t first_line = q.lines().size();
  const int found = q.count("host state 11 PHONE_ATTACHED") + 1;
  const int linked = q.count("host state 2 CONNECTED") + 1;
  const int drawn = q.count("first frame drawn") + 1;
  const std::string answer = q.control(request);
  if (answer.rfind("ok", 0) != 0) return failed(("plug: " + answer).c_str());
  step("phone plugged%s (%s)", again, answer.c_str() + 3);
  if (!q.wait_count("host state 11 PHONE_ATTACHED", found, kLinkTimeoutMs)) {
    return failed("the phone was not found");
  }
  step("phone found: the head unit switches it into accessory mode");
  if (!q.wait_count("host state 2 CONNECTED", linked, kLinkTimeoutMs)) {
    return failed("no link with the companion app");
  }
  step("linked%s with the companion app", again);
  if (!q.wait_count("first frame drawn", drawn, kLinkTimeoutMs)) return failed("no frame drawn");
  step("the phone's picture drawn in the mirror window");
  // qivmain prints the preparation right after the first frame's line.
  platform::sleep_ms(kPreparationLinesMs);
  for (const auto& line : lines_from(q, first_line, "prepare step ")) {
    step("  %s", line.c_str());
  }
  const std::vector<std::string> files = lines_from(q, first_line, "pushed ");
  for (const auto& line : files) step("  %s", line.c_str());
  step("prepared with %zu files pushed", files.size());
  if (pushed != nullptr) *pushed = files.size();
  return true;
}

// Runs kslink-assistant-client (beside this program) with the arguments, prints each frame
// it received, and tells whether one of them contains want.
bool run_client(const std::string& arguments, const std::string& want) {
  std::error_code ec;
  const auto self = std::filesystem::canonical("/proc/self/exe", ec);
  const std::string client = (self.parent_path() / "kslink-assistant-client").string();
  FILE* out = ::popen(("'" + client + "' " + arguments + " 2>&1").c_str(), "r");
  if (out == nullptr) return false;
  bool seen = false;
  char line[512];
  while (std::fgets(line, sizeof line, out) != nullptr) {
    line[std::strcspn(line, "\n")] = '\0';
    step("  client received: %s", line);
    seen = seen || std::strstr(line, want.c_str()) != nullptr;
  }
  return ::pclose(out) == 0 && seen;
}

// The relay once the link is in: the assistant hears CONNECTED, and a frame the navigation
// client sends reaches the phone's app, which sends it back.
bool show_relay(const tools::QivmainSession& q, platform::NamedEvent& link_in) {
  if (!link_in.wait(kLinkTimeoutMs)) return failed("the link did not come in for the HMI");
  step("link in: the HMI told, HUINFO and LINK_SUCCESS sent to the phone");
  const int port = q.assistant_port();
  if (port <= 0) return failed("qivmain named no assistant server");
  const std::string at = "--port " + std::to_string(port);
  step("assistant client TOVERA_ASSISTANT registers");
  if (!run_client("--name TOVERA_ASSISTANT " + at + " --seconds 1", "TOVERA_ASSISTANT CONNECTED")) {
    return failed("the assistant did not hear CONNECTED");
  }
  step("assistant client android_navi_mx sends (android_navi_mx, WALK_PING) to the phone");
  if (!run_client(
          "--name android_navi_mx " + at + " --send android_navi_mx WALK_PING s:hello --seconds 2",
          "android_navi_mx WALK_PING")) {
    return failed("the frame did not come back through the phone");
  }
  step("the frame came back through the phone");
  return true;
}

bool walk_phone(tools::QivmainSession& q, const Options& o, bool headless,
                platform::NamedEvent& link_in) {
  // A phone seen for the first time: the app is installed and the capture provisioned.
  step("a phone seen for the first time: no companion app, capture by the head unit");
  size_t pushed = 0;
  if (!plug_and_link(q, "", "plug normal app=none", &pushed)) return false;
  if (!show_relay(q, link_in)) return false;
  if (headless) {
    if (!q.wait_count("snapshot: ", 1, kLinkTimeoutMs)) return failed("no snapshot");
    for (const auto& line : q.lines()) {
      if (line.rfind("snapshot: ", 0) == 0) step("headless: %s", line.c_str());
    }
  } else if (o.show_seconds > 0) {
    step("showing the phone for %d s", o.show_seconds);
    platform::sleep_ms(static_cast<uint32_t>(o.show_seconds) * 1000u);
  }
  const std::string answer = q.control("unplug");
  if (answer.rfind("ok", 0) != 0) return failed(("unplug: " + answer).c_str());
  step("phone unplugged");
  if (!q.wait_count("host state 7 WINDOW_HIDDEN", 1, kLinkTimeoutMs)) {
    return failed("the mirror window did not hide");
  }
  step("link ended, mirror window hidden; waiting for a phone (%s)", q.control("status").c_str());
  // The same phone again: it has the app and the helpers, so nothing is pushed.
  if (!plug_and_link(q, " again", "plug again", &pushed)) return false;
  if (pushed != 0) return failed("the second attach pushed files again");
  return true;
}

bool walk(tools::QivmainSession& q, const Options& o, bool headless) {
  // The car's Bluetooth is connected to the phone before it is plugged: the link comes in
  // once the phone is linked (the addresses compared).
  platform::SharedMemory car;
  platform::NamedEvent link_in;
  if (car.open(kCarAddressMapping, 50) == platform::SharedMemory::kFailed ||
      !link_in.open(kLinkInEvent)) {
    return failed("the HMI's mapping and events cannot be opened");
  }
  std::memset(car.data(), 0, car.size());
  std::memcpy(car.data(), kPhoneBtAddress, std::strlen(kPhoneBtAddress));
  platform::signal_named_event(kBtConnectEvent);
  step("HMI: Bluetooth connected, the car paired with %s", kPhoneBtAddress);
  const bool ok = walk_phone(q, o, headless, link_in);
  platform::SharedMemory::unlink(kCarAddressMapping);
  return ok;
}

// End reports of a session: abnormal end (3), normal end (4), error (5).
int session_ends(const tools::QivmainSession& q) {
  return q.count("host state 3 PROGRESS") + q.count("host state 4 DISCONNECTED") +
         q.count("host state 5 ERROR");
}

bool soak(tools::QivmainSession& q, const Options& o) {
  const int threads_unplugged = q.threads(), files_unplugged = q.open_files();
  step(
      "soak: %d cycles, seed %u; before the first plug qivmain has %d threads and %d open "
      "files",
      o.soak_cycles, o.seed, threads_unplugged, files_unplugged);
  // What the first link makes lives for the process (the renderer with its threads, the
  // link's presenter and input threads): one whole cycle first, then the counts to keep.
  if (!plug_and_link(q, " for the first link")) return false;
  if (q.control("unplug").rfind("ok", 0) != 0) return failed("unplug refused");
  if (!q.wait_count("host state 7 WINDOW_HIDDEN", 1, kLinkTimeoutMs)) {
    return failed("the first link's end was not reported");
  }
  // The session's threads end a moment after its end report.
  int threads_before = q.threads(), files_before = q.open_files();
  for (int64_t still_since = platform::monotonic_ms(), end = still_since + kLinkTimeoutMs;
       platform::monotonic_ms() - still_since < kSteadyMs && platform::monotonic_ms() < end;) {
    platform::sleep_ms(20);
    if (q.threads() != threads_before || q.open_files() != files_before) {
      threads_before = q.threads();
      files_before = q.open_files();
      still_since = platform::monotonic_ms();
    }
  }
  step("soak: after the first link qivmain has %d threads and %d open files", threads_before,
       files_before);
  std::mt19937 random(o.seed);
  std::uniform_int_distribution<int> pause(0, 3000);
  int linked = 0;
  for (int i = 1; i <= o.soak_cycles; ++i) {
    const int starts_before = q.count("host state 1 HU_STARTED");
    const int connected_before = q.count("host state 2 CONNECTED");
    if (q.control("plug normal").rfind("ok", 0) != 0) return failed("plug refused");
    platform::sleep_ms(static_cast<uint32_t>(pause(random)));
    if (q.control("unplug").rfind("ok", 0) != 0) return failed("unplug refused");
    // Every head-unit start of this cycle ends in exactly one report before the next plug.
    const int starts = q.count("host state 1 HU_STARTED") - starts_before;
    const int64_t deadline = platform::monotonic_ms() + kLinkTimeoutMs;
    while (session_ends(q) < q.count("host state 1 HU_STARTED") &&
           platform::monotonic_ms() < deadline) {
      platform::sleep_ms(5);
    }
    if (session_ends(q) != q.count("host state 1 HU_STARTED")) {
      step("FAILED: cycle %d: %d head-unit starts, %d end reports", i,
           q.count("host state 1 HU_STARTED"), session_ends(q));
      return false;
    }
    linked += q.count("host state 2 CONNECTED") > connected_before;
    step("cycle %d: %s", i,
         q.count("host state 2 CONNECTED") > connected_before ? "linked, then unplugged"
         : starts > 0 ? "unplugged before the link: the end reported once"
                      : "unplugged before the head unit started");
  }
  step("soak: %d of %d cycles linked", linked, o.soak_cycles);
  // Threads end a moment after their session: wait for the counts to come back.
  const int64_t deadline = platform::monotonic_ms() + kLinkTimeoutMs;
  while ((q.threads() != threads_before || q.open_files() != files_before) &&
         platform::monotonic_ms() < deadline) {
    platform::sleep_ms(20);
  }
  step(
      "soak: qivmain has %d threads (%d after the first link, %d before it) and %d open files "
      "(%d after the first link, %d before it)",
      q.threads(), threads_before, threads_unplugged, q.open_files(), files_before,
      files_unplugged);
  if (q.threads() != threads_before || q.open_files() != files_before) {
    return failed("threads or open files left behind");
  }
  return plug_and_link(q, " after the soak");
}

}  // namespace

int main(int argc, char** argv) {
  g_start_ms = platform::monotonic_ms();
  Options o;
  o.seed = static_cast<unsigned>(platform::monotonic_ms());
  if (!parse(argc, argv, &o)) {
    std::fprintf(stderr, "kslink-qivmain-walk: bad usage (see --help)\n");
    return 2;
  }
  if (o.qivmain.empty()) o.qivmain = tools::qivmain_beside_this_program();
  if (o.root.empty() && !o.qivmain.empty()) {
    o.root = (std::filesystem::path(o.qivmain).parent_path().parent_path() / "root").string();
  }
  const char* window = std::getenv("KSLINK_WINDOW");
  const char* display = std::getenv("DISPLAY");
  const bool headless = (window != nullptr && std::string(window) == "headless") ||
                        ((window == nullptr || std::string(window) != "x11") &&
                         (display == nullptr || *display == '\0'));
  const std::string config = walk_config(o.root);
  if (config.empty()) {
    step("FAILED: the walk's configuration cannot be written in %s",
         platform::runtime_dir().c_str());
    return 1;
  }
  std::vector<std::string> args = {"--config", config, "--root", o.root};
  const std::string snapshot = platform::runtime_dir() + "/snapshot.png";
  if (headless) {
    args.push_back("--headless");
    args.push_back("--snapshot");
    args.push_back(snapshot);
  }
  tools::QivmainSession q;
  std::string error;
  if (!q.start(o.qivmain, args, &error)) {
    step("FAILED: %s", error.c_str());
    return 1;
  }
  step("qivmain started (pid %d, %s), waiting for phones", q.pid(),
       headless ? "headless" : "mirror window on the display");
  const bool ok = o.soak_cycles > 0 ? soak(q, o) : walk(q, o, headless);
  int64_t took = 0;
  const int status = q.terminate(kEndGraceMs, &took);
  step("SIGTERM: qivmain ended with %d after %lld ms", status, static_cast<long long>(took));
  if (!ok || status != 0 || took >= kEndGraceMs) {
    step("FAILED");
    return 1;
  }
  step("done");
  return 0;
}
