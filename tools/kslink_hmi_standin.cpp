// Stand-in for the HMI process beside the head unit. It creates the HMI window of its
// variant (A "Grenvil UI", B "RadioCommWindow"; left unmapped, so that it never covers the
// mirror window or takes its pointer input) and, with a display, one more window of class
// "QivMarloHmi" (mapped, 1x1 off screen), so that the host's message 1332 and its hiding
// of the assistant windows can be seen. It holds the named events that the mirror window
// and the host signal, and prints every notification it receives, one time-stamped line
// each. It answers the mirror window's handle (4281) with 4246 unless told not to, and the
// host's platform request with the platform's answer. It plays the head unit's Bluetooth
// side (the address mappings, connect and disconnect) and drives the mirror window and the
// host with the commands below, given with --send and then one per line on standard input.
// It prints "ready" once its windows and events are set up. Without an X display it
// handles the named events only.
//
//   kslink-hmi-standin [--variant A|B] [--no-ack] [--platform pyrse|grenvil|none]
//                      [--bt-car ADDRESS] [--bt-hu ADDRESS] [--send CMD]...
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/named_event.h"
#include "platform/platform.h"
#include "platform/poll_wait.h"
#include "platform/shared_memory.h"
#include "platform/window_system.h"
#include "tools/standin_support.h"

namespace {

constexpr const char* kMirrorTitle = "QivMarloAssistant";
constexpr const char* kHmiClass = "KslinkHmiStandin";
constexpr uint32_t kMsgLink = 4245;         // first parameter 4; second 0 link in, 1 link out
constexpr uint32_t kMsgHandleTaken = 4246;  // the HMI has the mirror window's handle
constexpr uint32_t kMsgMirrorHandle = 4281;
constexpr uint64_t kLinkCommand = 4;
constexpr int kMaxWaitMs = 3600 * 1000;
constexpr size_t kMaxLine = 1024;

// The window whose class the host looks for (message 1332, hiding).
constexpr const char* kMarloClass = "QivMarloHmi";

// Named events the mirror window and the host signal to the HMI.
constexpr const char* kNotifyEvents[] = {
    "Notify_MarloLink_To_Main_Home_Menu_Event",
    "Navi_Click_Sound",
    "Marlo_Link_Request_Platform",
    "MarloLink_Version_Ready",
    "MarloLink_Initialize_Success",
    "QIVLINK_TO_QIVMAIN_HOST_STATUS_REQ",
    "Marlo_Link_Connect_Without_BT",
    "Marlo_Link_Usb_DisConnect_Event",
    "Marlo_Link_Connecting_Event",
    "Marlo_Link_Init_Failure",
    "Marlo_Link_Usb_Detach_Event",
    "MarloLink_International_App_Installing",
    "MarloLink_International_App_Installed_Successfully",
    "MarloLink_International_App_Installed_Failed",
    "Marlo_Link_BT_Not_Connect",
    "Marlo_Link_Device_Not_Compare",
    "Marlo_Link_Usb_Connect_Event",
    "Link_Engineering_Mode_OK",
    // Not "MarloLink_International_Link_Launch_OFF": the mirror window waits for it, and a
    // second reader would take the signal from it.
};
constexpr const char* kPlatformRequest = "Marlo_Link_Request_Platform";

// The Bluetooth side's address mappings: a zero-terminated text in 50 bytes.
constexpr const char* kCarMapping = "MAPPING_MARLOLINK_BTADDRESS_20150115";
constexpr const char* kHeadUnitMapping = "MAPPING_MARLOLINK_HU_BTADDRESS_20160524";
constexpr size_t kMappingSize = 50;
constexpr size_t kMaxAddress = kMappingSize - 1;

struct MessageName {
  uint32_t number;
  const char* name;
};
constexpr MessageName kMessageNames[] = {
    {platform::kWmDestroy, "window destroyed"},
    {platform::kWmClose, "close"},
    {platform::kWmMouseMove, "pointer move"},
    {platform::kWmLButtonDown, "pointer down"},
    {platform::kWmLButtonUp, "pointer up"},
    {4274, "go home"},
    {4276, "click sound"},
    {4277, "mirroring started"},
    {4279, "session ended"},
    {kMsgMirrorHandle, "mirror window handle"},
    {1332, "USB link down"},
};

const char* message_name(uint32_t number) {
  for (const MessageName& m : kMessageNames) {
    if (m.number == number) return m.name;
  }
  return "unknown";
}

// What a command does: post a window message to the mirror window, signal a named event,
// write an address mapping, answer the platform request, show the windows' state, wait,
// or quit.
enum class Action { kPost, kSignal, kMapping, kPlatform, kWindows, kWait, kQuit };
struct CommandKind {
  const char* word;
  Action action;
  uint32_t message;  // kPost
  uint64_t wparam;
  int64_t lparam;
  const char* name;  // kSignal: the event; kMapping: the mapping
};
constexpr CommandKind kCommands[] = {
    {"link-in", Action::kPost, kMsgLink, kLinkCommand, 0, nullptr},
    {"link-out", Action::kPost, kMsgLink, kLinkCommand, 1, nullptr},
    {"ack", Action::kPost, kMsgHandleTaken, 0, 0, nullptr},
    {"warning-on", Action::kSignal, 0, 0, 0, "MarloLink_International_Warning_ON"},
    {"warning-off", Action::kSignal, 0, 0, 0, "MarloLink_International_Warning_OFF"},
    {"launch-on", Action::kSignal, 0, 0, 0, "MarloLink_International_Link_Launch_ON"},
    {"launch-off", Action::kSignal, 0, 0, 0, "MarloLink_International_Link_Launch_OFF"},
    {"detach", Action::kSignal, 0, 0, 0, "G_EVENT_USBWRAPPER_DETACH"},
    {"bt-car", Action::kMapping, 0, 0, 0, kCarMapping},
    {"bt-hu", Action::kMapping, 0, 0, 0, kHeadUnitMapping},
    {"bt-connect", Action::kSignal, 0, 0, 0, "QIVMAIN_EVENT_NOTIFY_QIVLINK_BT_CONNECT"},
    {"bt-disconnect", Action::kSignal, 0, 0, 0, "QIVMAIN_EVENT_NOTIFY_QIVLINK_BT_DISCONNECT"},
    {"platform", Action::kPlatform, 0, 0, 0, nullptr},
    {"engineering", Action::kSignal, 0, 0, 0, "Pyrse_Notify_Link_Engineering_Mode"},
    {"mirror-run", Action::kSignal, 0, 0, 0, "Qiv_Mirror_App_Run"},
    {"mirror-end", Action::kSignal, 0, 0, 0, "Qiv_Mirror_App_End"},
    {"assist-running", Action::kSignal, 0, 0, 0, "Marlo_Link_Assist_Running"},
    {"wnd-link-in", Action::kSignal, 0, 0, 0, "event_wnd_status_link_in"},
    {"wnd-link-out", Action::kSignal, 0, 0, 0, "event_wnd_status_link_out"},
    {"windows", Action::kWindows, 0, 0, 0, nullptr},
    {"wait", Action::kWait, 0, 0, 0, nullptr},
    {"quit", Action::kQuit, 0, 0, 0, nullptr},
};

const CommandKind& command_kind(std::string_view word) {
  for (const CommandKind& kind : kCommands) {
    if (word == kind.word) return kind;
  }
  return kCommands[std::size(kCommands) - 1];  // not reached: callers name table rows
}

struct Command {
  const CommandKind* kind = nullptr;
  int wait_ms = 0;
  std::string text;  // kMapping: the address, "" to clear
};

// An address for a mapping: "none" (cleared), else 1 to 49 printable characters without
// spaces. false with *error set otherwise.
bool parse_address(std::string_view text, std::string* out, std::string* error) {
  if (text == "none") {
    out->clear();
    return true;
  }
  bool printable = !text.empty() && text.size() <= kMaxAddress;
  for (char c : text) printable = printable && c > ' ' && c < 0x7f;
  if (!printable) {
    *error = "an address is 1 to " + std::to_string(kMaxAddress) +
             " printable characters without spaces, or none";
    return false;
  }
  *out = std::string(text);
  return true;
}

// "word", "wait MS" or "bt-car ADDRESS"; false with *error set when the line is no command.
bool parse_command(std::string_view line, Command* out, std::string* error) {
  const size_t space = line.find(' ');
  const std::string_view word = line.substr(0, space);
  const std::string_view rest = space == std::string_view::npos ? "" : line.substr(space + 1);
  for (const CommandKind& kind : kCommands) {
    if (word != kind.word) continue;
    out->kind = &kind;
    if (kind.action == Action::kMapping) {
      if (parse_address(rest, &out->text, error)) return true;
      *error = std::string(word) + ": " + *error;
      return false;
    }
    if (kind.action != Action::kWait) {
      if (rest.empty()) return true;
      *error = std::string(word) + " takes no argument";
      return false;
    }
    int ms = -1;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), ms);
    if (ec == std::errc() && end == rest.data() + rest.size() && ms >= 0 && ms <= kMaxWaitMs) {
      out->wait_ms = ms;
      return true;
    }
    *error = "wait takes milliseconds from 0 to " + std::to_string(kMaxWaitMs);
    return false;
  }
  *error = "unknown command \"" + std::string(word) + "\"";
  return false;
}

// "12:03:04.567", local time.
std::string time_stamp() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  ::localtime_r(&now.tv_sec, &local);
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03ld", local.tm_hour, local.tm_min,
                local.tm_sec, now.tv_nsec / 1000000);
  return text;
}

void usage(std::FILE* out) {
  std::fprintf(
      out,
      "usage: kslink-hmi-standin [--variant A|B] [--no-ack] [--platform pyrse|grenvil|none]\n"
      "                          [--bt-car ADDRESS] [--bt-hu ADDRESS] [--send CMD]...\n"
      "\n"
      "Plays the HMI beside the head unit: creates the HMI window (variant A \"Grenvil UI\",\n"
      "B \"RadioCommWindow\", default B) and a window of class %s, holds the named\n"
      "events that the mirror window and the host signal "
      "(Notify_MarloLink_To_Main_Home_Menu_Event,\n"
      "Navi_Click_Sound, Marlo_Link_Usb_Connect_Event and the others), and prints each\n"
      "window message and event it receives with a time stamp. It answers the mirror\n"
      "window's handle (message 4281) with 4246 unless --no-ack is given, and the host's\n"
      "Marlo_Link_Request_Platform with Marlo_Link_Response_Pyrse (--platform pyrse, the\n"
      "default), Marlo_Link_Response_Grenvil (grenvil) or nothing (none). --bt-car and\n"
      "--bt-hu write the Bluetooth address mappings before it starts. \"ready\" is printed\n"
      "once it is set up.\n"
      "\n"
      "Commands (--send, in order, then one per line on standard input):\n"
      "  link-in          message 4245 (4, 0) to the mirror window: start mirroring\n"
      "  link-out         message 4245 (4, 1): stop mirroring\n"
      "  ack              message 4246: the HMI has the mirror window's handle\n"
      "  warning-on       event MarloLink_International_Warning_ON (over the speed limit)\n"
      "  warning-off      event MarloLink_International_Warning_OFF\n"
      "  launch-on        event MarloLink_International_Link_Launch_ON\n"
      "  launch-off       event MarloLink_International_Link_Launch_OFF\n"
      "  detach           event G_EVENT_USBWRAPPER_DETACH\n"
      "  bt-car ADDRESS   the car's Bluetooth device into %s\n"
      "  bt-hu ADDRESS    the head unit's own address into %s\n"
      "                   (ADDRESS: up to %zu characters, or none to clear it)\n"
      "  bt-connect       event QIVMAIN_EVENT_NOTIFY_QIVLINK_BT_CONNECT\n"
      "  bt-disconnect    event QIVMAIN_EVENT_NOTIFY_QIVLINK_BT_DISCONNECT\n"
      "  platform         the platform's answer now, as to a request\n"
      "  engineering      event Pyrse_Notify_Link_Engineering_Mode\n"
      "  mirror-run       event Qiv_Mirror_App_Run\n"
      "  mirror-end       event Qiv_Mirror_App_End\n"
      "  assist-running   event Marlo_Link_Assist_Running\n"
      "  wnd-link-in      event event_wnd_status_link_in (the HMI window shows the link)\n"
      "  wnd-link-out     event event_wnd_status_link_out\n"
      "  windows          print whether the %s window is shown or hidden\n"
      "  wait MS          pause for MS milliseconds\n"
      "  quit             end (as do end of input, SIGTERM and SIGINT)\n"
      "The mirror window is the one whose handle came with 4281, else the window titled\n"
      "\"%s\". Window messages need an X display (DISPLAY); without one only\n"
      "the named events and mappings work. KSLINK_RUNTIME_DIR and KSLINK_NAMESPACE must\n"
      "match the head unit's; a runtime folder that is not a private folder of this user is\n"
      "refused. Exit status: 0 after quit, end of input or a signal, 1 when it cannot be\n"
      "set up, 2 on bad usage.\n",
      kMarloClass, kCarMapping, kHeadUnitMapping, kMaxAddress, kMarloClass, kMirrorTitle);
}

enum class PlatformAnswer { kPyrse, kGrenvil, kNone };

struct Options {
  bool variant_a = false;
  bool ack = true;
  PlatformAnswer platform = PlatformAnswer::kPyrse;
  std::vector<Command> mappings;  // --bt-car and --bt-hu, written before "ready"
  std::vector<Command> sends;
};

// 0 to run, else the exit status (2 bad usage, 0 after --help).
int parse_options(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--help" || arg == "-h") {
      usage(stdout);
      return -1;
    }
    if (arg == "--no-ack") {
      options->ack = false;
    } else if (arg == "--variant" && has_value) {
      const std::string_view v = argv[++i];
      if (v != "A" && v != "B") {
        std::fprintf(stderr, "kslink-hmi-standin: variant must be A or B, not \"%s\"\n", argv[i]);
        return 2;
      }
      options->variant_a = v == "A";
    } else if (arg == "--platform" && has_value) {
      const std::string_view v = argv[++i];
      if (v == "pyrse") {
        options->platform = PlatformAnswer::kPyrse;
      } else if (v == "grenvil") {
        options->platform = PlatformAnswer::kGrenvil;
      } else if (v == "none") {
        options->platform = PlatformAnswer::kNone;
      } else {
        std::fprintf(stderr,
                     "kslink-hmi-standin: platform must be pyrse, grenvil or none, not \"%s\"\n",
                     argv[i]);
        return 2;
      }
    } else if ((arg == "--bt-car" || arg == "--bt-hu") && has_value) {
      Command command;
      std::string error;
      const std::string line = std::string(arg.substr(2)) + " " + argv[++i];
      if (!parse_command(line, &command, &error)) {
        std::fprintf(stderr, "kslink-hmi-standin: %s\n", error.c_str());
        return 2;
      }
      options->mappings.push_back(command);
    } else if (arg == "--send" && has_value) {
      Command command;
      std::string error;
      if (!parse_command(argv[++i], &command, &error)) {
        std::fprintf(stderr, "kslink-hmi-standin: --send: %s\n", error.c_str());
        return 2;
      }
      options->sends.push_back(command);
    } else {
      const bool takes_value = arg == "--variant" || arg == "--send" || arg == "--platform" ||
                               arg == "--bt-car" || arg == "--bt-hu";
      std::fprintf(stderr, "kslink-hmi-standin: %s \"%s\" (try --help)\n",
                   has_value || !takes_value ? "unknown option" : "missing value for", argv[i]);
      return 2;
    }
  }
  return 0;
}

class HmiStandin {
 public:
  explicit HmiStandin(const Options& options) : options_(options) {}
  ~HmiStandin() { stop(); }

  // The window (with a display) and the events; false (said why) when they cannot be set up.
  bool start() {
    windows_ = platform::WindowSystem::open();
    if (windows_ == nullptr) {
      standin::print("error: the X display cannot be opened (KSLINK_WINDOW=x11)");
      return false;
    }
    if (windows_->headless()) {
      standin::print("note: no X display: window messages need one; named events only");
      windows_.reset();
    } else {
      const char* title = options_.variant_a ? "Grenvil UI" : "RadioCommWindow";
      window_ = windows_->create_window(kHmiClass, title, 0, 0, 320, 120);
      if (window_ == 0) {
        standin::print("error: the HMI window \"%s\" cannot be created", title);
        return false;
      }
      standin::print("window \"%s\" is 0x%llx", title, static_cast<unsigned long long>(window_));
      // Mapped but off screen: it shows the host's hiding without covering anything.
      marlo_window_ = windows_->create_window(kMarloClass, kMarloClass, -10, -10, 1, 1);
      if (marlo_window_ == 0) {
        standin::print("error: the window of class %s cannot be created", kMarloClass);
        return false;
      }
      windows_->show(marlo_window_, true);
      standin::print("window \"%s\" is 0x%llx", kMarloClass,
                     static_cast<unsigned long long>(marlo_window_));
      message_thread_ = std::thread([this] { message_loop(); });
    }
    for (size_t i = 0; i < std::size(kNotifyEvents); ++i) {
      if (!events_[i].open(kNotifyEvents[i])) {
        standin::print("error: event %s cannot be opened", kNotifyEvents[i]);
        return false;
      }
    }
    event_thread_ = std::thread([this] { event_loop(); });
    return true;
  }

  // Ends both threads and closes the window and the events; may be called twice.
  void stop() {
    stopping_ = true;
    stop_.set();
    if (windows_ != nullptr) windows_->wake();
    if (message_thread_.joinable()) message_thread_.join();
    if (event_thread_.joinable()) event_thread_.join();
    if (windows_ != nullptr && window_ != 0) windows_->destroy_window(window_);
    if (windows_ != nullptr && marlo_window_ != 0) windows_->destroy_window(marlo_window_);
    window_ = 0;
    marlo_window_ = 0;
    windows_.reset();
    for (platform::NamedEvent& event : events_) event.close();
  }

  // Set when the HMI window was closed or destroyed: the program ends.
  platform::Event& closed() { return closed_; }

  // Runs one command; false when it asks to quit. A wait ends early on a signal.
  bool run(const Command& command, standin::Signals& signals) {
    const CommandKind& kind = *command.kind;
    switch (kind.action) {
      case Action::kQuit:
        return false;
      case Action::kWait: {
        pollfd fds[2] = {{signals.fd(), POLLIN, 0}, {closed_.fd(), POLLIN, 0}};
        return platform::poll_retry(fds, 2, command.wait_ms) == 0;
      }
      case Action::kSignal:
        signal(kind.word, kind.name);
        return true;
      case Action::kMapping:
        write_mapping(kind.name, command.text);
        return true;
      case Action::kPlatform:
        answer_platform();
        return true;
      case Action::kWindows:
        print_windows();
        return true;
      case Action::kPost:
        post_to_mirror(kind);
        return true;
    }
    return true;
  }

 private:
  static void signal(const char* what, const char* event) {
    if (platform::signal_named_event(event)) {
      standin::print("%s signalled %s", time_stamp().c_str(), event);
    } else {
      standin::print("error: %s: event %s cannot be signalled", what, event);
    }
  }

  static void write_mapping(const char* name, const std::string& address) {
    platform::SharedMemory mapping;
    if (mapping.open(name, kMappingSize) == platform::SharedMemory::kFailed) {
      standin::print("error: mapping %s cannot be opened", name);
      return;
    }
    std::memset(mapping.data(), 0, kMappingSize);
    std::memcpy(mapping.data(), address.data(), std::min(address.size(), kMaxAddress));
    standin::print("%s wrote %s \"%s\"", time_stamp().c_str(), name, address.c_str());
  }

  void answer_platform() {
    switch (options_.platform) {
      case PlatformAnswer::kPyrse:
        signal("platform", "Marlo_Link_Response_Pyrse");
        break;
      case PlatformAnswer::kGrenvil:
        signal("platform", "Marlo_Link_Response_Grenvil");
        break;
      case PlatformAnswer::kNone:
        standin::print("%s no platform answer (--platform none)", time_stamp().c_str());
        break;
    }
  }

  void print_windows() {
    if (windows_ == nullptr) {
      standin::print("error: windows: window messages need an X display");
      return;
    }
    standin::print("%s window %s %s", time_stamp().c_str(), kMarloClass,
                   windows_->is_visible(marlo_window_) ? "shown" : "hidden");
  }

  void post_to_mirror(const CommandKind& kind) {
    if (windows_ == nullptr) {
      standin::print("error: %s: window messages need an X display", kind.word);
      return;
    }
    // The announced handle first; when that window is gone, the one with the mirror's title.
    platform::WindowId target = mirror_;
    if (target != 0 && windows_->post_message(target, kind.message, kind.wparam, kind.lparam)) {
      say_sent(kind, target);
      return;
    }
    mirror_ = 0;
    target = windows_->find_window(kMirrorTitle);
    if (target == 0) {
      standin::print("error: %s: no mirror window (none announced with 4281, none titled \"%s\")",
                     kind.word, kMirrorTitle);
    } else if (windows_->post_message(target, kind.message, kind.wparam, kind.lparam)) {
      say_sent(kind, target);
    } else {
      standin::print("error: %s: window 0x%llx does not take messages", kind.word,
                     static_cast<unsigned long long>(target));
    }
  }

  static void say_sent(const CommandKind& kind, platform::WindowId target) {
    standin::print("%s sent %s to window 0x%llx", time_stamp().c_str(), kind.word,
                   static_cast<unsigned long long>(target));
  }

  void message_loop() {
    platform::WindowMessage m;
    while (!stopping_) {
      if (!windows_->get_message(&m, -1)) {
        if (windows_->connection_lost()) {
          standin::print("error: the X connection was lost");
          closed_.set();
          return;
        }
        continue;  // woken: stopping_ says whether to end
      }
      standin::print("%s message %u (%s) w=%llu l=%lld", time_stamp().c_str(), m.message,
                     message_name(m.message), static_cast<unsigned long long>(m.wparam),
                     static_cast<long long>(m.lparam));
      if (m.message == kMsgMirrorHandle) {
        mirror_ = m.wparam;
        if (options_.ack) post_to_mirror(command_kind("ack"));
      } else if (m.message == platform::kWmClose || m.message == platform::kWmDestroy) {
        if (m.message == platform::kWmDestroy) window_ = 0;
        closed_.set();
        return;
      }
    }
  }

  void event_loop() {
    pollfd fds[std::size(kNotifyEvents) + 1];
    for (size_t i = 0; i < std::size(kNotifyEvents); ++i) fds[i] = {events_[i].fd(), POLLIN, 0};
    fds[std::size(kNotifyEvents)] = {stop_.fd(), POLLIN, 0};
    while (!stopping_) {
      if (platform::poll_retry(fds, std::size(fds), -1) < 0) {
        standin::print("error: waiting for events failed: %s", std::strerror(errno));
        return;
      }
      for (size_t i = 0; i < std::size(kNotifyEvents); ++i) {
        if ((fds[i].revents & POLLIN) != 0 && events_[i].try_consume()) {
          standin::print("%s event %s", time_stamp().c_str(), kNotifyEvents[i]);
          if (std::strcmp(kNotifyEvents[i], kPlatformRequest) == 0) answer_platform();
        }
      }
    }
  }

  const Options options_;
  std::unique_ptr<platform::WindowSystem> windows_;  // null without a display
  platform::WindowId window_ = 0;                    // the HMI window
  platform::WindowId marlo_window_ = 0;              // of class kMarloClass
  std::atomic<platform::WindowId> mirror_{0};        // announced with 4281
  platform::NamedEvent events_[std::size(kNotifyEvents)];
  std::atomic<bool> stopping_{false};
  platform::Event stop_{true};    // manual-reset: ends the event thread
  platform::Event closed_{true};  // manual-reset: the window went away
  std::thread message_thread_;
  std::thread event_thread_;
};

// Reads commands from standard input until end of input, "quit", a signal or the window's
// end. A line longer than kMaxLine characters is refused whole.
void read_commands(HmiStandin& hmi, standin::Signals& signals) {
  std::string pending;
  bool too_long = false;  // the rest of an overlong line is being skipped
  for (;;) {
    pollfd fds[3] = {
        {STDIN_FILENO, POLLIN, 0}, {signals.fd(), POLLIN, 0}, {hmi.closed().fd(), POLLIN, 0}};
    if (platform::poll_retry(fds, 3, -1) < 0) return;
    if ((fds[1].revents & POLLIN) != 0 || (fds[2].revents & POLLIN) != 0) return;
    char buffer[512];
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // end of input
    pending.append(buffer, static_cast<size_t>(n));
    size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (too_long) {
        too_long = false;
        continue;
      }
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty() || line[0] == '#') continue;
      Command command;
      std::string error;
      if (!parse_command(line, &command, &error)) {
        standin::print("error: %s (try --help)", error.c_str());
      } else if (!hmi.run(command, signals)) {
        return;
      }
    }
    if (pending.size() > kMaxLine) {
      standin::print("error: a command line longer than %zu characters was refused", kMaxLine);
      pending.clear();
      too_long = true;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  const int parsed = parse_options(argc, argv, &options);
  if (parsed != 0) return parsed < 0 ? 0 : parsed;
  standin::init_logging();
  if (!standin::runtime_dir_usable()) return 1;
  standin::Signals signals({SIGTERM, SIGINT});  // before any thread starts
  HmiStandin hmi(options);
  if (!hmi.start()) return 1;
  for (const Command& command : options.mappings) hmi.run(command, signals);
  standin::print("ready");
  bool go_on = true;
  for (const Command& command : options.sends) {
    go_on = hmi.run(command, signals);
    if (!go_on) break;
  }
  if (go_on) read_commands(hmi, signals);
  hmi.stop();
  standin::print("bye");
  return 0;
}
