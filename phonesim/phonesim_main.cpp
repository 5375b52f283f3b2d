// phonesim: a simulated phone whose adbd listens on TCP, for people and for tests.
//
//   phonesim --adb-tcp PORT [--accept-keys now|refuse|delay:MS] [--sdk LEVEL]
//
// Prints "listening on 127.0.0.1:PORT" once it accepts connections (PORT 0 picks a free
// port and the line names it), then serves until SIGTERM or SIGINT and exits 0.
#include <signal.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "phonesim/adbd.h"

namespace {

constexpr const char* kUsage =
    "usage: phonesim --adb-tcp PORT [--accept-keys now|refuse|delay:MS] [--sdk LEVEL]\n"
    "                [--features LIST] [--verbose]\n"
    "\n"
    "Starts a simulated phone whose adbd listens on 127.0.0.1:PORT (0: any free port).\n"
    "Prints \"listening on 127.0.0.1:PORT\" when ready; runs until SIGTERM or SIGINT.\n"
    "\n"
    "  --adb-tcp PORT       the TCP port of the adbd\n"
    "  --accept-keys WHAT   what the simulated user answers to a host key it does not\n"
    "                       know: now (the default), refuse, or delay:MS (accept after\n"
    "                       MS milliseconds)\n"
    "  --sdk LEVEL          the phone's SDK level (default 28)\n"
    "  --features LIST      features the adbd announces, comma-separated (default none;\n"
    "                       \"cmd\", the only one it implements, makes a standard client\n"
    "                       install by streaming)\n"
    "  --verbose            one line on standard error for each connection, handshake\n"
    "                       and refused service\n"
    "  --help               this text\n";

// Accepts the text only if it is a number to its last character: "80x" and the empty string fail,
// and "-1" parses but fails the range check. A value out of range may still be left in *out, so
// callers must not use it after false.
bool parse_number(std::string_view text, long max, long* out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size() && *out >= 0 && *out <= max;
}

// Returns exit code 2, which sets a wrong command line apart from the 1 returned when the port
// cannot be opened.
int usage_error(const std::string& text) {
  std::fprintf(stderr, "phonesim: %s\n%s", text.c_str(), kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Means "not given"; 0 cannot serve for that, since it asks for any free port.
  long port = -1;
  bool verbose = false;
  phonesim::AdbdConfig config;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--verbose") {
      verbose = true;
      continue;
    }
    // From here on each option takes the next argument as its value, whatever it looks like. An
    // unknown option at the end of the line is therefore reported as missing its value.
    if (i + 1 >= argc) return usage_error("missing value after " + std::string(arg));
    const std::string_view value = argv[++i];
    long number = 0;
    if (arg == "--adb-tcp") {
      if (!parse_number(value, 65535, &port)) return usage_error("bad port: " + std::string(value));
    } else if (arg == "--accept-keys") {
      if (value == "now") {
        config.key_decision = phonesim::KeyDecision::kAccept;
      } else if (value == "refuse") {
        config.key_decision = phonesim::KeyDecision::kRefuse;
      } else if (value.substr(0, 6) == "delay:" &&
                 parse_number(value.substr(6), 24L * 3600 * 1000, &number)) {
        // The limit of 24 hours is 86,400,000 ms, which fits the int below. "delay:" without
        // digits fails in parse_number and ends as a bad value.
        config.key_decision = phonesim::KeyDecision::kAcceptAfterDelay;
        config.key_delay_ms = static_cast<int>(number);
      } else {
        return usage_error("bad --accept-keys value: " + std::string(value));
      }
    } else if (arg == "--sdk") {
      if (!parse_number(value, 1000, &number))
        return usage_error("bad SDK level: " + std::string(value));
      config.sdk_level = static_cast<int>(number);
    } else if (arg == "--features") {
      // Announcing what the adbd does not implement would send a client down a road that
      // fails later.
      if (const std::string missing = phonesim::adbd_features(value, false); !missing.empty()) {
        return usage_error("features not implemented: " + missing);
      }
      config.features = value;
    } else {
      return usage_error("unknown option: " + std::string(arg));
    }
  }
  if (port < 0) return usage_error("--adb-tcp PORT is required");

  // The signals are waited for, not handled: block them before any thread starts.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  // New threads inherit this mask. If one ran with the signals unblocked, SIGTERM could take its
  // default action there and end the process before adbd.stop().
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto system = std::make_shared<phonesim::AdbdSystem>(config);
  if (verbose) {
    // Set before the Adbd exists, so the log is in place for its first connection.
    system->set_log(
        [](const std::string& line) { std::fprintf(stderr, "phonesim: %s\n", line.c_str()); });
  }
  phonesim::Adbd adbd(system);
  // The cast loses nothing, as the port was checked against 65535. The result is the port actually
  // bound, which differs from the request when that was 0.
  const int bound = adbd.listen(static_cast<uint16_t>(port));
  if (bound < 0) {
    std::fprintf(stderr, "phonesim: cannot listen on 127.0.0.1:%ld: %s\n", port,
                 std::strerror(errno));
    return 1;
  }
  std::printf("listening on 127.0.0.1:%d\n", bound);
  // Output to a pipe is buffered and the process now goes to sleep, so without the flush a test
  // waiting for this line would not see it.
  std::fflush(stdout);
  int signal_number = 0;
  // sigwait returns nonzero on an error, so the loop tries again until it takes one of the two
  // signals. One that arrived during startup has stayed pending and is taken at once.
  while (sigwait(&signals, &signal_number) != 0) {
  }
  adbd.stop();
  return 0;
}
