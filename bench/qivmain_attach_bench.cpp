// Attach to first frame drawn, through the head unit's own path: the USB device monitor
// hears the phone's hot-plug, starts the head-unit part, the phone is switched into
// accessory mode and comes back, its companion app links, and the first frame is drawn in
// the (headless) mirror window. A simulated phone with its app installed is plugged and
// unplugged 20 times on the virtual bus, with the USB 2.0 timing model and without it; the
// time of each step from the plug is printed as p50 and p95.
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/latency_stats.h"
#include "frontend/KSLinkForProcess.h"
#include "frontend/hu/hu_main.h"
#include "frontend/monitor/monitor.h"
#include "phonesim/phone.h"
#include "usb/virtual_bus.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kCycles = 20;
constexpr auto kStepTimeout = std::chrono::seconds(30);

// When each host state and the first drawn frame came in the current cycle.
struct Marks {
  std::mutex mu;  // guards everything below
  std::condition_variable changed;
  std::map<int, Clock::time_point> states;
  Clock::time_point frame{};
  bool frame_seen = false;

  void reset() {
    std::lock_guard<std::mutex> lock(mu);
    states.clear();
    frame_seen = false;
  }
  template <typename Pred>
  bool wait(Pred pred) {
    std::unique_lock<std::mutex> lock(mu);
    return changed.wait_for(lock, kStepTimeout, pred);
  }
};

Marks& marks() {
  static Marks* m = new Marks;
  return *m;
}

void on_state(int state, int) {
  Marks& m = marks();
  std::lock_guard<std::mutex> lock(m.mu);
  m.states.emplace(state, Clock::now());
  m.changed.notify_all();
}
void* on_alloc(int length) { return malloc(static_cast<size_t>(length > 0 ? length : 1)); }
void on_data(void* data, int) { free(data); }

void on_frame_drawn(AmaVideoRender*, int, int, void*) {
  Marks& m = marks();
  std::lock_guard<std::mutex> lock(m.mu);
  if (m.frame_seen) return;
  m.frame_seen = true;
  m.frame = Clock::now();
  m.changed.notify_all();
}

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

struct Steps {
  std::vector<double> found, switched, back, app, frame;
};

bool run_cycles(const std::shared_ptr<usb::VirtualBus>& bus, bool timing, Steps* steps) {
  usb::TimingModel model;
  model.enabled = timing;
  bus->set_timing(model);
  phonesim::PhoneConfig config;
  config.request_mirroring = true;
  config.serial = timing ? "SIMBENCH2" : "SIMBENCH1";
  phonesim::Phone phone(bus, config);
  Marks& m = marks();
  for (int i = 0; i < kCycles; ++i) {
    m.reset();
    Clock::time_point switched{}, back{};
    const Clock::time_point plugged = Clock::now();
    phone.plug();
    std::thread watcher([&] {
      if (phone.wait_state(phonesim::PhoneState::kSwitching, 30000)) switched = Clock::now();
      if (phone.wait_state(phonesim::PhoneState::kAccessory, 30000)) back = Clock::now();
    });
    const bool drawn = m.wait([&] { return m.frame_seen; });
    watcher.join();
    if (!drawn) {
      std::printf("cycle %d: no frame drawn within 30 s\n", i + 1);
      return false;
    }
    {
      std::lock_guard<std::mutex> lock(m.mu);
      steps->found.push_back(ms_between(plugged, m.states[11]));
      steps->switched.push_back(ms_between(plugged, switched));
      steps->back.push_back(ms_between(plugged, back));
      steps->app.push_back(ms_between(plugged, m.states[2]));
      steps->frame.push_back(ms_between(plugged, m.frame));
    }
    phone.unplug();
    // The session's end reported and the monitor idle again before the next plug.
    if (!m.wait([&] { return m.states.count(7) > 0; })) return false;
    const auto idle_by = Clock::now() + kStepTimeout;
    while (monitor::usb_monitor().hu_running() != 0 && Clock::now() < idle_by) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return true;
}

void print(const char* title, const Steps& s) {
  std::printf("%s\n", title);
  bench::print_latency_row("plug -> found (host state 11)", s.found, true);
  bench::print_latency_row("plug -> switched (phone off the bus)", s.switched, true);
  bench::print_latency_row("plug -> accessory back", s.back, true);
  bench::print_latency_row("plug -> app started (host state 2)", s.app, true);
  bench::print_latency_row("plug -> first frame drawn", s.frame, true);
}

}  // namespace

int main() {
  // Quiet logging, a private runtime folder, the headless window, the virtual bus.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("qivmain_attach_bench." + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "kslink.conf") << "[libforkslink]\nlogPrint_Flag=0\n";
  setenv("KSLINK_CONF", (dir / "kslink.conf").c_str(), 1);
  setenv("KSLINK_RUNTIME_DIR", (dir / "runtime").c_str(), 1);
  setenv("KSLINK_WINDOW", "headless", 1);
  setenv("KSLINK_USB_BACKEND", "virtual", 1);
  setenv("LP_NUM_THREADS", "0", 1);
  auto bus = usb::VirtualBus::shared();
  hu_set_frame_drawn_hook(on_frame_drawn, nullptr);
  if (KS_start_monitor() != 0 || KS_initialize(on_state, on_alloc, on_data, nullptr) != 0) {
    std::printf("the head unit did not start\n");
    return 1;
  }
  std::printf("attach to first frame drawn, %d plug cycles each, times from the plug:\n", kCycles);
  Steps plain, timed;
  const bool ok = run_cycles(bus, false, &plain) && run_cycles(bus, true, &timed);
  if (ok) {
    print("virtual bus without timing (baseline):", plain);
    print("virtual bus with the USB 2.0 timing model:", timed);
  }
  hu_set_frame_drawn_hook(nullptr, nullptr);
  KS_uninitialize();
  KS_shutdown();
  std::filesystem::remove_all(dir);
  return ok ? 0 : 1;
}
