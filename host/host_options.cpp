// Parsing of qivmain's command line.
#include "host/host_options.h"

#include <cerrno>
#include <cstdlib>
#include <string_view>

namespace host {

// Turns the argument vector into an Options value in one pass from left to right that stops at the
// first bad argument, leaving a reason in *error. What earlier arguments set stays written, and a
// repeated option keeps its last value. Asking for help only sets a flag, so the arguments after
// it are still checked. The phone kind names are converted in both directions; the parser uses the
// one from text to kind.
const char* to_string(PhoneKind kind) {
  switch (kind) {
    case PhoneKind::kNormal:
      return "normal";
    case PhoneKind::kAccessory:
      return "accessory";
    case PhoneKind::kApple:
      return "apple";
    default:
      return "none";
  }
}

// The match is exact and case-sensitive, and the text "none" gives kNone just as an unknown word
// does, so a caller cannot tell the two apart.
PhoneKind phone_kind_from(const std::string& text) {
  if (text == "normal") return PhoneKind::kNormal;
  if (text == "accessory") return PhoneKind::kAccessory;
  if (text == "apple") return PhoneKind::kApple;
  return PhoneKind::kNone;
}

namespace {

bool parse_seconds(const std::string& text, int* out) {
  // The digit check keeps out signs, spaces and trailing text, which strtol would let pass; nine
  // digits at most keep the value within a 32-bit long.
  if (text.empty() || text.size() > 9 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  const long value = std::strtol(text.c_str(), nullptr, 10);
  // Zero is refused because a 0 in Options means running without an end. Leading zeros pass: "007"
  // gives 7. On failure *out keeps its old value.
  if (value < 1 || value > kMaxSeconds) return false;
  *out = static_cast<int>(value);
  return true;
}

}  // namespace

bool parse_options(int argc, char** argv, Options* options, std::string* error) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // The options that take a value: "--name VALUE" or "--name=VALUE".
    auto value_of = [&](std::string_view name, std::string* value) {
      // Relies on is(name) having matched, so an arg that is not the bare name is the name, "="
      // and the value: "--seconds=30" loses its first 10 characters and leaves "30". The bare form
      // takes the next argument and moves the loop's i past it, even when it looks like an option:
      // "--config --headless" names a file "--headless".
      if (arg == name) {
        if (i + 1 >= argc) {
          *error = std::string(name) + " needs a value";
          return false;
        }
        *value = argv[++i];
        return true;
      }
      *value = arg.substr(name.size() + 1);
      return true;
    };
    // The "=" right after the name is required, so that "--rooted" is not taken for --root but
    // ends as an unknown option.
    auto is = [&](std::string_view name) {
      return arg == name || (arg.size() > name.size() && arg.compare(0, name.size(), name) == 0 &&
                             arg[name.size()] == '=');
    };
    // A value that must not be empty.
    auto text_value = [&](std::string_view name, const char* what, std::string* out) {
      std::string text;
      if (!value_of(name, &text)) return false;
      // Catches both "--root=" and a separate empty argument; *out is written only once the text
      // has passed.
      if (text.empty()) {
        *error = std::string(name) + " needs " + what;
        return false;
      }
      *out = text;
      return true;
    };
    std::string value;
    if (arg == "--help" || arg == "-h") {
      options->help = true;
    } else if (arg == "--headless") {
      options->headless = true;
    } else if (arg == "--phone-control") {
      options->phone_control = true;
    } else if (arg == "--simulate-phone") {
      // The bare form takes no value from the next argument: in "--simulate-phone apple" the word
      // "apple" is then refused as an unknown option.
      options->simulate_phone = PhoneKind::kNormal;
    } else if (arg.rfind("--simulate-phone=", 0) == 0) {
      // 17 is the length of "--simulate-phone=", so what remains is the kind alone.
      options->simulate_phone = phone_kind_from(arg.substr(17));
      if (options->simulate_phone == PhoneKind::kNone) {
        *error = "--simulate-phone takes normal, accessory or apple";
        return false;
      }
    } else if (is("--config")) {
      if (!text_value("--config", "a file", &options->config)) return false;
    } else if (is("--root")) {
      if (!text_value("--root", "a folder", &options->root)) return false;
    } else if (is("--seconds")) {
      if (!value_of("--seconds", &value)) return false;
      if (!parse_seconds(value, &options->seconds)) {
        *error = "--seconds takes 1 to " + std::to_string(kMaxSeconds) + " seconds";
        return false;
      }
    } else if (is("--snapshot")) {
      if (!text_value("--snapshot", "a file", &options->snapshot)) return false;
    } else {
      *error = "unknown option \"" + arg + "\"";
      return false;
    }
  }
  return true;
}

// The raw string keeps its line breaks and spaces exactly as typed. Nothing ties it to
// parse_options, so a changed option has to be changed here too.
const char* usage_text() {
  return R"(Usage: qivmain [OPTION]...
The head unit's phone link: waits for phones on USB, links with their companion app,
shows the phone's screen in the mirror window and prints one line per link state:
  host state N NAME (parameter P)
It runs until SIGTERM or SIGINT (or the upgrade program asks the HMI side to leave).

  --config FILE          the configuration file (as KSLINK_CONF)
  --root DIR             root of the head unit's fixed paths (as KSLINK_ROOT)
  --headless             draw the mirror window off screen (as KSLINK_WINDOW=headless)
  --seconds N            end after N seconds
  --simulate-phone[=KIND]
                         plug one simulated phone on the virtual bus after the start:
                         normal (the default), accessory or apple; implies
                         KSLINK_USB_BACKEND=virtual
  --phone-control        plug and unplug simulated phones at any time through the Unix
                         socket <runtime dir>/phone-control, one line per request:
                         "plug [normal|accessory|apple]", "plug normal [bt=ADDRESS]
                         [car=ADDRESS] [app=none]", "plug again" (the phone unplugged
                         last), "unplug", "status"; each answered with one line
                         "ok ..." or "error ..."
  --snapshot PATH        write the first drawn frame of each link as a PNG to PATH and
                         print "snapshot: PATH"
  --help                 this text

Environment: KSLINK_CONF, KSLINK_ROOT, KSLINK_USB_BACKEND (libusb or virtual),
KSLINK_RUNTIME_DIR, KSLINK_STATE_DIR, KSLINK_NAMESPACE, KSLINK_WINDOW, DISPLAY,
KSLINK_DEBUG.

Exit status: 0 stopped in order; 1 the start failed (one line on standard error says
why); 2 bad usage; 255 another qivmain runs (in the same runtime folder).
)";
}

}  // namespace host
