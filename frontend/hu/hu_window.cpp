// The mirror window: its start-up (images, HMI variant, window, renderer registration),
// its message loop and window procedure, and the start and end of the window's thread.
#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "frontend/hu/ama_video_render.h"
#include "frontend/hu/hu_bitmap.h"
#include "frontend/hu/hu_log.h"
#include "frontend/hu/hu_state.h"
#include "platform/platform.h"
#include "upgrade/src/kslink_upg.h"

namespace hu {
namespace {

constexpr const char* kWindowClass = "QIVMARLOASSISTANT";
constexpr const char* kWindowTitle = "QivMarloAssistant";
constexpr int kWindowReadyMs = 10000;

// Set by the window thread once its window exists (or its start-up failed).
platform::Event g_window_ready{true};
// True from the window's creation to the end of its message loop.
std::atomic<bool> g_window_ok{false};

ImagePtr make_image(const Bitmap24& first, const Bitmap24* second, int blend, int width,
                    int height) {
  if (first.empty() || (second != nullptr && second->empty())) return nullptr;
  auto image = std::make_shared<Image>();
  image->width = width;
  image->height = height;
  image->rgba = bitmap_to_rgba(first, second, blend, width, height);
  if (image->rgba.empty()) return nullptr;
  return image;
}

ImagePtr load_image(const std::string& path, int width, int height) {
  Bitmap24 bitmap;
  grab(path, &bitmap);
  return make_image(bitmap, nullptr, 0, width, height);
}

// The pages and the twelve bar images, from the configured folders below KSLINK_ROOT.
OverlayImages load_images(const std::string& button_folder) {
  OverlayImages images;
  images.start_page =
      load_image(platform::fixed_path("\\MarloLink\\startpage.bmp"), kPageWidth, kPageHeight);
  images.warning_page =
      load_image(platform::fixed_path("\\MarloLink\\warningpage.bmp"), kPageWidth, kPageHeight);

  auto button_path = [&](int n) {
    return platform::fixed_path(button_folder + "\\mirrorlink_btn" + std::to_string(n) + ".bmp");
  };
  // Bitmap file number -> image slot, with the image's width.
  struct Row {
    int file, slot, width;
  };
  static constexpr Row kRows[] = {
      {1, 0, kHandleWidth}, {2, 5, kHandleWidth}, {3, 4, kBarWidth},
      {4, 11, kBarWidth},   {5, 7, kBarWidth},    {6, 6, kBarWidth},
      {7, 8, kBarWidth},    {8, 10, kBarWidth},   {9, 9, kBarWidth},
  };
  for (const Row& row : kRows) {
    images.slots[static_cast<size_t>(row.slot)] =
        load_image(button_path(row.file), row.width, kBarHeight);
  }
  Bitmap24 bar, blend_to;
  grab(button_path(3), &bar);
  grab(button_path(10), &blend_to);
  for (int k = 1; k <= 3; ++k) {
    images.slots[static_cast<size_t>(k)] =
        make_image(bar, &blend_to, blend_factor(k), kBarWidth, kBarHeight);
  }
  return images;
}

void start_sequence(Worker worker, void (*body)()) {
  HuState& s = state();
  s.idle[worker].reset();
  const uint64_t ticket = s.sequences.take();
  const bool started = s.workers.start([body, ticket] {
    SequenceOrder& order = state().sequences;
    order.wait_turn(ticket);
    body();
    order.done(ticket);
  });
  if (!started) {
    s.sequences.done(ticket);
    s.idle[worker].set();
  }
}

}  // namespace

// A display was wanted but cannot be opened: the person starting the head unit sees why
// nothing shows, not only the log (the product can wait for the display first, see
// platform::wait_for_display).
void say_if_no_display(const platform::WindowSystem* ws) {
  if (!platform::display_wanted() || (ws != nullptr && !ws->headless())) return;
  const char* env = std::getenv("DISPLAY");
  const std::string display = env != nullptr && *env != '\0' ? env : "(DISPLAY unset)";
  if (ws == nullptr) {
    std::fprintf(stderr,
                 "kslink: the X display %s cannot be opened (KSLINK_WINDOW=x11): the mirror "
                 "window is not started\n",
                 display.c_str());
  } else {
    std::fprintf(stderr,
                 "kslink: the X display %s cannot be opened: the mirror window is drawn off "
                 "screen and nothing is shown\n",
                 display.c_str());
    HU_LOG_E("the X display %s cannot be opened: the mirror window runs headless\n",
             display.c_str());
  }
}

namespace {

// The window has this size now (the window system says so after any change): the
// drawing, the pages and the touch mapping follow it.
void follow_window_size(int width, int height) {
  HuState& s = state();
  if (width <= 0 || height <= 0) return;
  if (width == s.window_width.load() && height == s.window_height.load()) return;
  HU_LOG_I("mirror window resized to %dx%d\n", width, height);
  const auto [ws, window] = mirror_window_ref();
  if (!ws || window == 0) return;
  s.window_width = width;
  s.window_height = height;
  s.ui.set_window_size(width, height);
  ama_video_render_set_native_window(ws->native_window(window), ws->native_display(), 16, width,
                                     height);
}

// The window procedure: true while the loop goes on.
bool window_proc(const platform::WindowMessage& m) {
  HuState& s = state();
  switch (m.message) {
    case platform::kWmMouseMove:
    case platform::kWmLButtonDown:
    case platform::kWmLButtonUp: {
      if (s.ui.touches_blocked()) {
        // Nothing new reaches the phone, but a finger it already holds down is let go.
        if (m.message == platform::kWmLButtonUp) process_blocked_up_event(0);
        return true;
      }
      const int x = platform::pointer_x(m.lparam), y = platform::pointer_y(m.lparam);
      if (m.message == platform::kWmMouseMove) {
        process_move_event(x, y, 0);
      } else if (m.message == platform::kWmLButtonDown) {
        process_down_event(x, y, 0);
      } else {
        process_up_event(x, y, 0);
      }
      return true;
    }
    case kMsgLinkControl:
      if (m.wparam != 4 || s.link_status.load() != 1) return true;
      if (m.lparam == 0) {
        HU_LOG_I("receive mirror on msg! g_LinkIn = %d\n", s.linked_in.load() ? 1 : 0);
        if (!s.linked_in.exchange(true)) start_sequence(kWorkerLinkIn, link_in_sequence);
      } else if (m.lparam == 1 && s.linked_in.exchange(false)) {
        start_sequence(kWorkerLinkOut, link_out_sequence);
      }
      return true;
    case kMsgHandleTaken:
      HU_LOG_I("Window Handle Setted!\n");
      s.hmi_took_handle = true;
      return true;
    case platform::kWmSize:
      follow_window_size(platform::size_width(m.lparam), platform::size_height(m.lparam));
      return true;
    case platform::kWmClose:
      HU_LOG_I("WM_CLOSE!\n");
      HU_LOG_I("ama_video_render_disconnect 0\n");
      return false;
    case platform::kWmDestroy:
      HU_LOG_I("WM_DESTROY PostQuitMessage!\n");
      return false;
    default:
      return true;
  }
}

void run_message_loop(platform::WindowSystem& ws, platform::WindowId window) {
  platform::WindowMessage m;
  // get_message returns false after wake(); only the window's stop (or a lost display) ends
  // the loop, so that a wake left over from an earlier window does not end this one.
  while (!state().window_stop.wait(0)) {
    if (!ws.get_message(&m, platform::kWaitInfinite)) {
      if (ws.connection_lost()) {
        HU_LOG_E("the display is gone: the mirror window ends\n");
        break;
      }
      continue;
    }
    if (m.window != window && m.window != 0) {
      if (const auto hook = hooks_copy().foreign_message) hook(m);
      continue;
    }
    if (!window_proc(m)) break;
  }
}

}  // namespace

uint64_t SequenceOrder::take() {
  std::lock_guard<std::mutex> lock(mu_);
  return next_++;
}

void SequenceOrder::wait_turn(uint64_t ticket) {
  // Every earlier sequence ends by itself: its waits are bounded and wake at window end.
  std::unique_lock<std::mutex> lock(mu_);
  turn_.wait(lock, [&] { return serving_ == ticket; });
}

void SequenceOrder::done(uint64_t ticket) {
  std::lock_guard<std::mutex> lock(mu_);
  finished_.insert(ticket);
  while (finished_.erase(serving_) != 0) ++serving_;
  turn_.notify_all();
}

bool Workers::start(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return false;
  // Reap the threads that have ended.
  for (auto it = list_.begin(); it != list_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = list_.erase(it);
    } else {
      ++it;
    }
  }
  try {
    list_.reserve(list_.size() + 1);  // nothing can throw once the thread runs
    auto done = std::make_shared<std::atomic<bool>>(false);
    list_.push_back({std::thread([fn = std::move(fn), done] {
                       name_thread("worker");
                       fn();
                       *done = true;
                     }),
                     done});
  } catch (const std::exception& e) {
    HU_LOG_E("worker thread not started: %s\n", e.what());
    return false;
  }
  return true;
}

void Workers::close_and_join() {
  for (;;) {
    std::vector<Worker> list;
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
      list.swap(list_);
    }
    if (list.empty()) return;
    for (Worker& w : list) w.thread.join();
  }
}

void Workers::open() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = false;
}

HuState::HuState() = default;

void name_thread(const char* what) {
  char name[16];
  std::snprintf(name, sizeof name, "hu-%s", what);
  pthread_setname_np(pthread_self(), name);
}

// No draw starts once this returns, and one in progress has ended (or has not ended within
// the bound, and is logged: a draw stuck in a display that went away must not hold up the
// window's end).
static void stop_drawing() {
  HuState& s = state();
  s.window_drawable = false;
  const int bound = s.timings.draw_end_wait_ms.load();
  // Polled with try_lock: the timed lock of g++ 12's library is a clock lock that
  // ThreadSanitizer does not see, which would report every later unlock as wrong.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound);
  bool locked = s.draw_mutex.try_lock();
  while (!locked && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    locked = s.draw_mutex.try_lock();
  }
  if (locked) {
    s.draw_mutex.unlock();
  } else {
    HU_LOG_E("a draw has not ended within %d ms: the window ends without waiting for it\n", bound);
  }
}

void HuState::reset() {
  vid = 0;
  pid = 0;
  link_status = 0;
  mirror_mode = kMirrorOff;
  window_state = kWindowNever;
  video_suspended = 0;
  audio = 0;
  stretch = 0;
  lock_latch = 0;
  first_frame_pending = false;
  frame_count = 0;
  frames_drawn = 0;
  hmi_took_handle = false;
  linked_in = false;
  ui.reset();
  fingers.clear();
}

HuState& state() {
  static HuState* s = new HuState;  // never freed: threads of the link may still call in
  return *s;
}

void window_thread_main() {
  HuState& s = state();
  name_thread("window");
  HU_LOG_I("huWindowProcess start!\n");
  const std::string button_folder = cfg_string("files_path", "button_bitmap_path", "/temp", 127);
  const std::string vehicle = cfg_string("certification", "vehicle_type", "V52", 4);
  s.variant_b = vehicle != "V52";
  std::shared_ptr<platform::WindowSystem> ws = mirror_window_ref().first;
  const platform::WindowId hmi = ws->find_window(s.variant_b ? "RadioCommWindow" : "Grenvil UI");
  {
    std::lock_guard<std::mutex> lock(s.window_mutex);
    s.hmi_window = hmi;
  }
  OverlayImages images = load_images(button_folder);

  s.screen_unlocked.reset();
  for (auto& idle : s.idle) idle.set();
  s.bar_opened.reset();
  s.bar_activity.reset();
  s.workers.open();
  std::thread idle_thread, events_thread;
  try {
    idle_thread = std::thread(bar_idle_thread);
    events_thread = std::thread(wait_link_status_thread);
  } catch (const std::exception& e) {
    HU_LOG_E("window threads not started: %s\n", e.what());
  }
  HU_LOG_I("RegisterClass!\n");

  platform::WindowId window = 0;
  int width = 0, height = 0;
  if (!ws->screen_size(&width, &height) || width <= 0 || height <= 0) {
    HU_LOG_E("Failed to get monitor info!\n");
  } else {
    HU_LOG_I("sMInfo.rcMonitor.right=%d,sMInfo.rcMonitor.left=%d\n", width, 0);
    HU_LOG_I("sMInfo.rcMonitor.bottom=%d,sMInfo.rcMonitor.top=%d\n", height, 0);
    HU_LOG_I("monitor dimensions!\n");
    s.window_width = width;
    s.window_height = height;
    window = ws->create_window(kWindowClass, kWindowTitle, 0, 0, width, height);
    HU_LOG_I("CreateWindow!\n");
    HU_LOG_I("hInstance1 = %llx \n", static_cast<unsigned long long>(window));
    if (window == 0) HU_LOG_E("Failed to create the device context!\n");
  }
  if (window != 0) {
    s.ui.set_images(std::move(images), width, height);
    {
      std::lock_guard<std::mutex> lock(s.window_mutex);
      s.mirror_window = window;
    }
    HU_LOG_I("grab finish!\n");
    ama_video_render_set_native_window(ws->native_window(window), ws->native_display(), 16, width,
                                       height);
    s.window_drawable = true;
    g_window_ok = true;
    g_window_ready.set();
    run_message_loop(*ws, window);
    g_window_ok = false;
    stop_drawing();
  } else {
    g_window_ready.set();
  }

  // Clean-up: every thread the window started, then the window itself.
  s.window_stop.set();
  if (idle_thread.joinable()) idle_thread.join();
  if (events_thread.joinable()) events_thread.join();
  s.workers.close_and_join();
  if (window != 0) {
    {
      std::lock_guard<std::mutex> lock(s.window_mutex);
      s.mirror_window = 0;
    }
    ws->destroy_window(window);
  }
  s.window_state = kWindowNever;
  HU_LOG_I("cleanup!\n");
}

}  // namespace hu

using hu::HuState;
using hu::state;

extern "C" {

int CreareHUWindow(void) {
  HuState& s = state();
  hu::kl_upg_init_hu(UPG_CHARACTER_HU);

  std::lock_guard<std::mutex> lock(s.threads_mutex);
  if (s.window_thread.joinable()) {
    // A start-up that an earlier call stopped waiting for is still under way: its window
    // may yet come, and its thread cannot be joined before its message loop ends.
    if (!hu::g_window_ready.wait(hu::kWindowReadyMs)) {
      HU_LOG_E("the mirror window's start-up has not ended\n");
      return 0;
    }
    if (hu::g_window_ok.load()) return 1;
    // A window that failed or was closed: its thread has ended or is ending; start anew.
    s.window_thread.join();
  }
  {
    // The window system is opened once and kept for the process: the renderer, connected
    // once per process, keeps using its display.
    std::lock_guard<std::mutex> wlock(s.window_mutex);
    if (!s.ws) {
      s.ws = std::shared_ptr<platform::WindowSystem>(platform::WindowSystem::open());
      hu::say_if_no_display(s.ws.get());
    }
    if (!s.ws) {
      HU_LOG_E("no window system: the mirror window is not started\n");
      return 0;
    }
    s.mirror_window = 0;
    s.hmi_window = 0;
  }
  s.window_stop.reset();
  hu::g_window_ok = false;
  hu::g_window_ready.reset();
  try {
    s.window_thread = std::thread(hu::window_thread_main);
  } catch (const std::exception& e) {
    HU_LOG_E("window thread not started: %s\n", e.what());
    return 0;
  }
  hu::g_window_ready.wait(hu::kWindowReadyMs);
  static std::once_flag exit_site;
  hu::end_at_exit(exit_site);
  return hu::g_window_ok.load() ? 1 : 0;
}

void DestroyHUWindow(void) {
  HuState& s = state();
  hu::stop_button_thread();
  std::thread main_thread;
  {
    std::lock_guard<std::mutex> lock(s.threads_mutex);
    main_thread = std::move(s.main_thread);
  }
  if (main_thread.joinable()) main_thread.join();
  hu::stop_button_thread();  // hu_main may have started one meanwhile
  {
    // Held until the window has ended, so that a CreareHUWindow meanwhile cannot clear the
    // stop event before the old window's loop has seen it. Nothing the window thread waits
    // for takes this lock.
    std::lock_guard<std::mutex> lock(s.threads_mutex);
    s.window_stop.set();
    if (s.window_thread.joinable()) {
      if (const auto ws = hu::mirror_window_ref().first) ws->wake();
      s.window_thread.join();
    }
  }
  {
    std::lock_guard<std::mutex> lock(s.window_mutex);
    s.mirror_window = 0;
    s.hmi_window = 0;
  }
  s.ui.clear_images();
  KslinkUpgUninitialize(UPG_CHARACTER_HU);
}

}  // extern "C"
