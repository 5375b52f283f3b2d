// qivmain's command line.
#pragma once

#include <string>

namespace host {

enum class PhoneKind { kNone, kNormal, kAccessory, kApple };
const char* to_string(PhoneKind kind);
// "normal", "accessory" or "apple"; kNone for anything else.
PhoneKind phone_kind_from(const std::string& text);

struct Options {
  bool help = false;
  std::string config;     // --config FILE: KSLINK_CONF
  std::string root;       // --root DIR: KSLINK_ROOT
  bool headless = false;  // --headless: KSLINK_WINDOW=headless
  int seconds = 0;        // --seconds N: end after N seconds (0: run until stopped)
  PhoneKind simulate_phone = PhoneKind::kNone;  // --simulate-phone[=KIND]
  bool phone_control = false;                   // --phone-control
  std::string snapshot;                         // --snapshot PATH
};

constexpr int kMaxSeconds = 365 * 24 * 3600;

// Parses argv; false with a one-line reason in *error.
bool parse_options(int argc, char** argv, Options* options, std::string* error);
const char* usage_text();

}  // namespace host
