// qivmain: the head unit's process (see host_main.h and --help).
#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "host/host_main.h"
#include "host/host_options.h"

// Turns the command line into environment variables and a blocked signal set, then hands over to
// run_qivmain, whose result is the exit code. Usage errors and the help text return before that.
// The environment must be complete before threads start, because setenv() is not safe beside
// concurrent readers.
int main(int argc, char** argv) {
  host::Options options;
  std::string error;
  if (!host::parse_options(argc, argv, &options, &error)) {
    std::fprintf(stderr, "qivmain: %s (see --help)\n", error.c_str());
    return host::kExitUsage;
  }
  if (options.help) {
    std::fputs(host::usage_text(), stdout);
    return host::kExitOk;
  }
  // The final 1 lets an option replace a value already in the environment.
  if (!options.config.empty()) setenv("KSLINK_CONF", options.config.c_str(), 1);
  if (!options.root.empty()) setenv("KSLINK_ROOT", options.root.c_str(), 1);
  if (options.headless) setenv("KSLINK_WINDOW", "headless", 1);
  if (options.simulate_phone != host::PhoneKind::kNone || options.phone_control) {
    const char* backend = getenv("KSLINK_USB_BACKEND");
    // An unset or empty backend, or "virtual", is accepted; a different choice is reported instead
    // of being silently overwritten.
    if (backend != nullptr && *backend != '\0' && std::strcmp(backend, "virtual") != 0) {
      std::fprintf(stderr,
                   "qivmain: simulated phones need the virtual bus, not KSLINK_USB_BACKEND=%s\n",
                   backend);
      return host::kExitUsage;
    }
    setenv("KSLINK_USB_BACKEND", "virtual", 1);
  }
  // Before any thread starts: every thread inherits the mask, and the main loop takes the
  // signals from a signalfd.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return host::run_qivmain(options);
}
