// QivMain's start-up, main loop and orderly end.
#include "host/host_main.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "host/host_files.h"
#include "host/host_frames.h"
#include "host/host_log.h"
#include "host/host_services.h"
#include "host/host_states.h"
#include "host/host_upgrade.h"
#include "host/phone_control.h"
#include "host/simulated_phones.h"
#include "host/single_instance.h"
#include "platform/named_event.h"
#include "platform/platform.h"
#include "platform/poll_wait.h"
#include "platform/shared_memory.h"
#include "platform/window_system.h"
#include "usb/virtual_bus.h"

namespace host {
namespace {

constexpr const char* kInstanceLock = "QivMainProcess";
constexpr int kLoopStepMs = 1000;
constexpr int kExitAnswerPauseMs = 100;

void fail(const std::string& why) {
  std::fprintf(stderr, "qivmain: %s\n", why.c_str());
  std::fflush(stderr);
}

// With a display asked for, waits for it to come up rather than run headless (a service may
// start before the X server). false when a signal or the end of the seconds came first.
bool wait_for_wanted_display(int signal_fd, int seconds) {
  const platform::DisplayWait first = platform::wait_for_display(0, nullptr);
  if (first == platform::DisplayWait::kReady || first == platform::DisplayWait::kNotWanted) {
    return true;
  }
  platform::Event stop(true), done(true);
  // A signal ends the wait: a thread of the wait's own turns it into the stop event (the
  // main loop reads the signal afterwards).
  std::thread watcher([&] {
    pollfd fds[2] = {{signal_fd, POLLIN, 0}, {done.fd(), POLLIN, 0}};
    platform::poll_retry(fds, 2, platform::kWaitInfinite);
    if ((fds[0].revents & POLLIN) != 0) stop.set();
  });
  const char* name = std::getenv("DISPLAY");
  print_line(std::string("waiting for the display ") +
             (name != nullptr ? name : "(DISPLAY unset)"));
  const platform::DisplayWait result =
      platform::wait_for_display(seconds > 0 ? seconds * 1000 : platform::kWaitInfinite, &stop);
  done.set();
  watcher.join();
  return result == platform::DisplayWait::kReady;
}

// Why the main loop ended.
enum class End { kSignal, kUpgradeExit, kTimeUp };

// Waits in steps of one second until a signal, the upgrade channel's exit request or the
// end of the given seconds (0: none).
End main_loop(int signal_fd, platform::Event& exit_event, int seconds) {
  const int64_t end_at = seconds > 0 ? platform::monotonic_ms() + seconds * 1000LL : 0;
  for (;;) {
    pollfd fds[2] = {{signal_fd, POLLIN, 0}, {exit_event.fd(), POLLIN, 0}};
    platform::poll_retry(fds, 2, kLoopStepMs);
    if ((fds[0].revents & POLLIN) != 0) {
      signalfd_siginfo info{};
      if (::read(signal_fd, &info, sizeof info) == sizeof info) {
        HOST_INFO("signal %u: ending\n", info.ssi_signo);
      }
      return End::kSignal;
    }
    if ((fds[1].revents & POLLIN) != 0 || upgrade_exit_requested()) return End::kUpgradeExit;
    if (end_at != 0 && platform::monotonic_ms() >= end_at) return End::kTimeUp;
  }
}

}  // namespace

int run_qivmain(const Options& options) {
  // 1. One instance per runtime folder.
  SingleInstance instance;
  std::string error;
  switch (instance.acquire(kInstanceLock, &error)) {
    case SingleInstance::kHeldByAnother:
      fail("another qivmain runs (the lock " + std::string(kInstanceLock) + " is held)");
      return kExitOtherInstance;
    case SingleInstance::kFailed:
      fail("the single-instance lock cannot be taken: " + error);
      return kExitStartFailed;
    case SingleInstance::kAcquired:
      break;
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  const int signal_fd = ::signalfd(-1, &signals, SFD_CLOEXEC);
  if (signal_fd < 0) {
    fail("signalfd failed");
    return kExitStartFailed;
  }

  // 2-6. Folders, version, speed program.
  prepare_folders();
  platform::SharedMemory version_mapping;  // open for the life of the process
  publish_version(&version_mapping);
  start_speed_program();

  // The mirror window needs its display: wait for it rather than run headless.
  if (!wait_for_wanted_display(signal_fd, options.seconds)) {
    ::close(signal_fd);
    print_line("stopped: no display");
    return kExitOk;
  }

  // 7. Host services.
  watch_drawn_frames(options.snapshot);
  HostServices services;
  const int started = services.start();
  if (started != kServicesStarted) {
    fail("the host services did not start (step " + std::to_string(started) +
         "): " + service_start_failure(started));
    services.stop();
    stop_watching_frames();
    ::close(signal_fd);
    return kExitStartFailed;
  }
  // 8-10. Ready; join the upgrade channel as the HMI character.
  services.signal_initialize_success();
  platform::Event exit_event(true);
  set_upgrade_exit_event(&exit_event);
  join_upgrade_channel();

  // Simulated phones, when asked for.
  std::unique_ptr<SimulatedPhones> phones;
  PhoneControlServer control;
  if (options.simulate_phone != PhoneKind::kNone || options.phone_control) {
    phones = std::make_unique<SimulatedPhones>(usb::VirtualBus::shared());
  }
  bool control_ok = true;
  if (options.phone_control) {
    const std::string path = phone_control_path();
    control_ok = control.start(
        path, [&phones](const std::string& request) { return phones->handle_request(request); },
        &error);
    if (control_ok) {
      print_line("phone control: " + path);
    } else {
      fail("the phone control did not start: " + error);
    }
  }
  End end = End::kSignal;
  if (control_ok) {
    if (options.simulate_phone != PhoneKind::kNone) {
      print_line("simulated phone: " + phones->plug(options.simulate_phone));
    }
    print_line("ready");
    end = main_loop(signal_fd, exit_event, options.seconds);
  }

  // The end, in order: no more requests, the upgrade channel, the link and the head unit,
  // then the simulated phones.
  control.stop();
  if (end == End::kUpgradeExit) platform::sleep_ms(kExitAnswerPauseMs);
  leave_upgrade_channel();
  set_upgrade_exit_event(nullptr);
  services.stop();
  stop_watching_frames();
  phones.reset();
  ::close(signal_fd);
  print_line(end == End::kUpgradeExit ? "stopped: the upgrade asked the HMI side to leave"
             : end == End::kTimeUp    ? "stopped: time is up"
                                      : "stopped");
  return control_ok ? kExitOk : kExitStartFailed;
}

}  // namespace host
