// Stand-in for the HMI process beside the head unit. It creates the HMI window of its
// variant (A "Grenvil UI", B "RadioCommWindow"; left unmapped, so that it never covers the
// mirror window or takes its pointer input), holds the named events that the mirror window
// signals, and prints every notification it receives, one time-stamped line each. It
// answers the mirror window's handle (4281) with 4246 unless told not to, and drives the
// mirror window with the commands below, given with --send and then one per line on
// standard input. It prints "ready" once its window and events are set up. Without an X
// display it handles the named events only.
//
//   kslink-hmi-standin [--variant A|B] [--no-ack] [--send CMD]...
#include <poll.h>
#include <signal.h>
#include <unistd.h>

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

// Named events the mirror window signals to the HMI.
constexpr const char* kNotifyEvents[] = {"Notify_MarloLink_To_Main_Home_Menu_Event",
                                         "Navi_Click_Sound"};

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
};

const char* message_name(uint32_t number) {
  for (const MessageName& m : kMessageNames) {
    if (m.number == number) return m.name;
  }
  return "unknown";
}

// What a command does: post a window message to the mirror window, signal a named event,
// wait, or quit.
enum class Action { kPost, kSignal, kWait, kQuit };
struct CommandKind {
  const char* word;
  Action action;
  uint32_t message;  // kPost
  uint64_t wparam;
  int64_t lparam;
  const char* event;  // kSignal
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
};

// "word" or "wait MS"; false with *error set when the line is no command.
bool parse_command(std::string_view line, Command* out, std::string* error) {
  const size_t space = line.find(' ');
  const std::string_view word = line.substr(0, space);
  const std::string_view rest = space == std::string_view::npos ? "" : line.substr(space + 1);
  for (const CommandKind& kind : kCommands) {
    if (word != kind.word) continue;
    out->kind = &kind;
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
      "usage: kslink-hmi-standin [--variant A|B] [--no-ack] [--send CMD]...\n"
      "\n"
      "Plays the HMI beside the head unit: creates the HMI window (variant A \"Grenvil UI\",\n"
      "B \"RadioCommWindow\", default B), holds the named events\n"
      "Notify_MarloLink_To_Main_Home_Menu_Event and Navi_Click_Sound, and prints each\n"
      "window message and event it receives with a time stamp. It answers the mirror\n"
      "window's handle (message 4281) with 4246 unless --no-ack is given. \"ready\" is\n"
      "printed once it is set up.\n"
      "\n"
      "Commands (--send, in order, then one per line on standard input):\n"
      "  link-in       message 4245 (4, 0) to the mirror window: start mirroring\n"
      "  link-out      message 4245 (4, 1): stop mirroring\n"
      "  ack           message 4246: the HMI has the mirror window's handle\n"
      "  warning-on    event MarloLink_International_Warning_ON (over the speed limit)\n"
      "  warning-off   event MarloLink_International_Warning_OFF\n"
      "  launch-on     event MarloLink_International_Link_Launch_ON\n"
      "  launch-off    event MarloLink_International_Link_Launch_OFF\n"
      "  detach        event G_EVENT_USBWRAPPER_DETACH\n"
      "  wait MS       pause for MS milliseconds\n"
      "  quit          end (as do end of input, SIGTERM and SIGINT)\n"
      "The mirror window is the one whose handle came with 4281, else the window titled\n"
      "\"%s\". Window messages need an X display (DISPLAY); without one only\n"
      "the named events work. KSLINK_RUNTIME_DIR and KSLINK_NAMESPACE must match the\n"
      "head unit's; a runtime folder that is not a private folder of this user is\n"
      "refused. Exit status: 0 after quit, end of input or a signal, 1 when it cannot be\n"
      "set up, 2 on bad usage.\n",
      kMirrorTitle);
}

struct Options {
  bool variant_a = false;
  bool ack = true;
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
    } else if (arg == "--send" && has_value) {
      Command command;
      std::string error;
      if (!parse_command(argv[++i], &command, &error)) {
        std::fprintf(stderr, "kslink-hmi-standin: --send: %s\n", error.c_str());
        return 2;
      }
      options->sends.push_back(command);
    } else {
      std::fprintf(stderr, "kslink-hmi-standin: %s \"%s\" (try --help)\n",
                   has_value || (arg != "--variant" && arg != "--send") ? "unknown option"
                                                                        : "missing value for",
                   argv[i]);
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
    window_ = 0;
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
        if (platform::signal_named_event(kind.event)) {
          standin::print("%s signalled %s", time_stamp().c_str(), kind.event);
        } else {
          standin::print("error: %s: event %s cannot be signalled", kind.word, kind.event);
        }
        return true;
      case Action::kPost:
        post_to_mirror(kind);
        return true;
    }
    return true;
  }

 private:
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
        }
      }
    }
  }

  const Options options_;
  std::unique_ptr<platform::WindowSystem> windows_;  // null without a display
  platform::WindowId window_ = 0;                    // the HMI window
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
