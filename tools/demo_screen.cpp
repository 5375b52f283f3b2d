// The screen phase of the demo. The head unit runs as in the product: the mirror window's
// thread first (CreareHUWindow), then the head-unit main for the phone on the virtual bus
// (StartHUMain), which links with the companion app and switches mirroring on; the
// presenter then draws the phone's test picture into the mirror window.
//
// The frame-drawn hook (presenter thread) counts drawn frames and, when asked, writes the
// snapshot there, right after a swap, where the renderer's context is current.
#include "tools/demo_screen.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "frontend/hu/ama_video_render.h"
#include "frontend/hu/hu_main.h"
#include "frontend/hu/snapshot_png.h"
#include "libkslink/ks_link.h"
#include "libkslink_utils/src/kslink_util_cfg.h"
#include "phonesim/phone.h"
#include "platform/platform.h"
#include "platform/window_system.h"
#include "tests/e2e/drawn_picture.h"
#include "tools/demo_common.h"
#include "tools/demo_road.h"
#include "usb/virtual_bus.h"

namespace demo {
namespace {

namespace fs = std::filesystem;

// The collapsed handle of the button bar: 90 x 68 at the left edge, top at 206.
constexpr int kHandleX = 45, kHandleY = 240;
// The HMI's link control message: first parameter 4, second 0 link in.
constexpr uint32_t kMsgLinkControl = 4245;
constexpr int kStartTimeoutMs = 30000;

volatile std::sig_atomic_t g_interrupted = 0;
void on_interrupt(int) { g_interrupted = 1; }

// What the presenter thread's hook shares with the demo's thread.
struct DrawnFrames {
  std::atomic<uint64_t> count{0};

  std::mutex mu;  // guards the fields below
  std::condition_variable changed;
  std::optional<e2e::BarImage> awaited;  // set: look for it in each drawn frame
  bool awaited_seen = false;
  std::string snapshot_path;  // set: write the snapshot once the awaited image was seen
  bool snapshot_done = false;
  bool snapshot_ok = false;
  std::string snapshot_error;  // why it was not written
};

void on_frame_drawn(AmaVideoRender* render, int width, int height, void* context) {
  auto* frames = static_cast<DrawnFrames*>(context);
  ++frames->count;
  std::lock_guard<std::mutex> lock(frames->mu);
  if (frames->awaited && !frames->awaited_seen) {
    if (!e2e::drawn_shows(render, *frames->awaited)) return;
    frames->awaited_seen = true;
    frames->changed.notify_all();
  }
  if (!frames->snapshot_path.empty() && !frames->snapshot_done) {
    frames->snapshot_ok =
        snapshot_window_png(render, width, height, frames->snapshot_path, &frames->snapshot_error);
    frames->snapshot_done = true;
    frames->changed.notify_all();
  }
}

// Waits until a drawn frame showed the image (at once when its bitmap is missing); with a
// path, that frame is written there as a PNG. false when it did not come in time.
bool await_drawn(DrawnFrames& frames, e2e::BarImage image, const std::string& snapshot_path) {
  std::unique_lock<std::mutex> lock(frames.mu);
  frames.awaited_seen = image.rgba.empty();
  frames.awaited = std::move(image);
  frames.snapshot_done = false;
  frames.snapshot_path = snapshot_path;
  return frames.changed.wait_for(lock, std::chrono::milliseconds(kStartTimeoutMs), [&] {
    return frames.awaited_seen && (snapshot_path.empty() || frames.snapshot_done);
  });
}

// KSLINK_ROOT names the folder below which the head unit finds its bitmaps. Unless the
// user set it, it points at the bitmaps generated in the build folder (<build>/root, the
// demo being <build>/tools/kslink_demo).
void point_root_at_bitmaps() {
  if (const char* root = std::getenv("KSLINK_ROOT"); root != nullptr && *root != '\0') {
    step("screen: bitmaps below KSLINK_ROOT=%s", root);
    return;
  }
  std::error_code ec;
  const fs::path root = fs::canonical("/proc/self/exe", ec).parent_path().parent_path() / "root";
  if (ec || !fs::is_directory(root / "temp", ec)) {
    step("screen: no generated bitmaps beside the program; the mirror window draws no bar");
    return;
  }
  setenv("KSLINK_ROOT", root.c_str(), 1);
  step("screen: bitmaps below %s (KSLINK_ROOT)", root.c_str());
}

std::string display_name() {
  const char* display = std::getenv("DISPLAY");
  return display != nullptr && *display != '\0' ? display : "(DISPLAY unset)";
}

// The demo's log file when the link logs into a file ("" when it logs to standard output).
std::string log_file() {
  char* conf = kslink_cfg_path();
  char flag[8] = {}, path[512] = {};
  kslink_cfg_read_string("libforkslink", "logPrint_Flag", flag, sizeof flag, "2", conf);
  kslink_cfg_read_string("libforkslink", "log_path", path, sizeof path, "", conf);
  std::free(conf);
  return std::string(flag) == "1" ? path : "";
}

// Starts the mirror window. The upgrade channel it joins prints a line or two on standard
// output as it does; in the demo they belong in the log, not among the steps.
bool start_window() {
  const std::string log = log_file();
  std::fflush(stdout);
  const int saved = log.empty() ? -1 : ::dup(STDOUT_FILENO);
  const int to_log = saved < 0 ? -1 : ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (to_log >= 0) ::dup2(to_log, STDOUT_FILENO);
  const bool started = CreareHUWindow() == 1;
  if (to_log >= 0) {
    ::dup2(saved, STDOUT_FILENO);
    ::close(to_log);
  }
  if (saved >= 0) ::close(saved);
  return started;
}

std::string default_snapshot_path() {
  return (fs::path(platform::runtime_dir()) / "snapshot.png").string();
}

// Headless: once the start page gave way to the handle, a tap on it opens the bar; the
// first frame that shows the open bar is written as a PNG.
int take_snapshot(DrawnFrames& frames, const std::string& path) {
  const e2e::BarImage handle = e2e::bar_image(false);
  if (!await_drawn(frames, handle, "")) {
    step("FAILED: the button bar's handle did not appear");
    return kExitWalkFailed;
  }
  platform::WindowSystem* ws = hu_window_system();
  const platform::WindowId window = hu_mirror_window();
  const int64_t at = platform::pointer_lparam(kHandleX, kHandleY);
  ws->post_message(window, platform::kWmLButtonDown, 1, at);
  ws->post_message(window, platform::kWmLButtonUp, 0, at);
  if (handle.rgba.empty()) {
    step(
        "screen: the handle's bitmap cannot be read, so it cannot be seen; a tap posted "
        "where it would be");
  } else {
    step("screen: handle shown; a tap on it posted to the mirror window");
  }
  const e2e::BarImage open_bar = e2e::bar_image(true);
  if (open_bar.rgba.empty()) step("screen: no bitmaps of the bar; the snapshot shows none");
  if (!await_drawn(frames, open_bar, path)) {
    step("FAILED: the button bar did not open in the drawn window");
    return kExitWalkFailed;
  }
  if (!frames.snapshot_ok) {
    step("FAILED: snapshot not written to %s: %s", path.c_str(), frames.snapshot_error.c_str());
    return kExitWalkFailed;
  }
  std::printf("snapshot: %s\n", path.c_str());
  std::fflush(stdout);
  return kExitOk;
}

// With a display: until the window is closed, Ctrl-C, or the seconds have passed.
int show_until_closed(int seconds) {
  step(
      "screen: the mirror window shows the phone; click on it to touch the phone. Close "
      "it, press Ctrl-C or wait %d s to end",
      seconds);
  g_interrupted = 0;
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  struct sigaction old_int {
  }, old_term{};
  sigaction(SIGINT, &action, &old_int);
  sigaction(SIGTERM, &action, &old_term);
  const bool timed_out =
      !wait_until([] { return g_interrupted != 0 || hu_mirror_window() == 0; }, seconds * 1000);
  sigaction(SIGINT, &old_int, nullptr);
  sigaction(SIGTERM, &old_term, nullptr);
  step("screen: %s", timed_out ? "time is up" : g_interrupted ? "interrupted" : "window closed");
  return kExitOk;
}

}  // namespace

int run_screen(const ScreenOptions& options) {
  step("screen: the head unit's mirror window with the simulated phone");
  point_root_at_bitmaps();
  auto bus = usb::VirtualBus::shared();
  usb::set_default_context(bus);
  if (kl_usb_init() < 0) {
    step("FAILED: usb init");
    return kExitWalkFailed;
  }
  phonesim::PhoneConfig config;
  config.request_mirroring = true;
  config.serial = "SIM0000003";
  phonesim::Phone phone(bus, config);
  phone.plug();

  DrawnFrames frames;
  hu_set_frame_drawn_hook(on_frame_drawn, &frames);
  int code = kExitWalkFailed;
  const bool window_started = start_window();
  if (!window_started) {
    step("FAILED: the mirror window did not start%s",
         platform::display_wanted() ? ": the X display cannot be opened (KSLINK_WINDOW=x11)" : "");
  } else if (StartHUMain(config.vid, config.pid) != 1) {
    step("FAILED: the head unit did not start");
  } else if (!wait_until([&] { return hu_mirror_window() != 0 && frames.count.load() > 0; },
                         kStartTimeoutMs)) {
    step("FAILED: no frame drawn in the mirror window");
  } else {
    const bool headless = hu_window_system()->headless();
    if (headless && platform::display_wanted()) {
      step("screen: the X display %s cannot be opened: the mirror window is drawn off screen",
           display_name().c_str());
    }
    step("screen: frames drawn in the mirror window (%s)", headless ? "headless" : "X11");
    // As the HMI does once the phone is linked: link in (start page, then the bar's handle).
    hu_window_system()->post_message(hu_mirror_window(), kMsgLinkControl, 4, 0);
    step("screen: link in posted to the mirror window, as the HMI does");
    code = headless ? take_snapshot(frames, options.snapshot_path.empty() ? default_snapshot_path()
                                                                          : options.snapshot_path)
                    : show_until_closed(options.seconds);
  }
  // The link first, so that the presenter no longer draws into the window as it goes.
  kl_link_shutdown();
  DestroyHUWindow();
  hu_set_frame_drawn_hook(nullptr, nullptr);
  phone.unplug();
  kl_usb_exit();
  step("screen: %llu frames drawn; head unit and link shut down",
       static_cast<unsigned long long>(frames.count.load()));
  return code;
}

}  // namespace demo
