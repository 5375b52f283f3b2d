// The headless window system: windows are records in this process, messages a queue per
// window system. Every headless window system of the process sees the others' windows, so
// that one can find and post to another's window as two X clients do.
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "platform/platform_log.h"
#include "platform/poll_wait.h"
#include "platform/window_backends.h"

namespace platform::detail {
namespace {

// Posted messages waiting for one window system; beyond this a post fails (a loop that no
// longer reads must not let memory grow without end).
constexpr size_t kMaxQueuedMessages = 10000;

class HeadlessWindowSystem;

struct HeadlessWindow {
  HeadlessWindowSystem* owner = nullptr;
  std::string class_name;
  std::string title;
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool visible = false;
  bool topmost = false;
};

// The windows of every headless window system in the process.
struct HeadlessDisplay {
  std::mutex mu;  // guards windows, next_id and the queue of every headless window system
  std::map<WindowId, HeadlessWindow> windows;
  WindowId next_id = 1;
};

HeadlessDisplay& headless_display() {
  static HeadlessDisplay display;
  return display;
}

class HeadlessWindowSystem final : public WindowSystem {
 public:
  HeadlessWindowSystem(int width, int height) : width_(width), height_(height) {
    headless_display();  // built before this object, so that it outlives it
  }

  ~HeadlessWindowSystem() override {
    HeadlessDisplay& d = headless_display();
    std::lock_guard<std::mutex> lock(d.mu);
    std::erase_if(d.windows, [this](const auto& entry) { return entry.second.owner == this; });
  }

  bool headless() const override { return true; }

  bool screen_size(int* width, int* height) override {
    *width = width_;
    *height = height_;
    return true;
  }

  WindowId create_window(std::string_view class_name, std::string_view title, int x, int y,
                         int width, int height) override {
    if (width <= 0 || height <= 0) {
      PLATFORM_ERROR("window \"%.*s\": size %dx%d refused\n", static_cast<int>(title.size()),
                     title.data(), width, height);
      return 0;
    }
    HeadlessDisplay& d = headless_display();
    std::lock_guard<std::mutex> lock(d.mu);
    const WindowId id = d.next_id++;
    d.windows[id] =
        HeadlessWindow{this, std::string(class_name), std::string(title), x, y, width, height};
    return id;
  }

  void destroy_window(WindowId window) override {
    HeadlessDisplay& d = headless_display();
    std::lock_guard<std::mutex> lock(d.mu);
    auto it = d.windows.find(window);
    if (it == d.windows.end() || it->second.owner != this) {
      PLATFORM_WARNING("destroy: window %llu is not one of ours\n",
                       static_cast<unsigned long long>(window));
      return;
    }
    d.windows.erase(it);
    // Like a destroyed X window's notice, this one is not refused when the queue is full.
    queue_.push_back(WindowMessage{window, kWmDestroy, 0, 0});
    posted_.set();
  }

  void show(WindowId window, bool visible) override {
    with_window(window, "show", [visible](HeadlessWindow& w) { w.visible = visible; });
  }

  void raise(WindowId window) override {
    with_window(window, "raise", [](HeadlessWindow&) {});
  }

  void set_topmost(WindowId window, int x, int y) override {
    with_window(window, "set_topmost", [x, y](HeadlessWindow& w) {
      w.topmost = true;
      w.x = x;
      w.y = y;
    });
  }

  void keep_topmost(WindowId window) override {
    with_window(window, "keep_topmost", [](HeadlessWindow& w) { w.topmost = true; });
  }

  bool is_visible(WindowId window) override {
    bool visible = false;
    with_window(window, nullptr, [&visible](HeadlessWindow& w) { visible = w.visible; });
    return visible;
  }

  WindowId find_window(std::string_view title) override {
    HeadlessDisplay& d = headless_display();
    std::lock_guard<std::mutex> lock(d.mu);
    for (const auto& [id, w] : d.windows) {
      if (w.title == title) return id;
    }
    return 0;
  }

  std::vector<WindowId> find_windows_by_class(std::string_view name, bool prefix) override {
    HeadlessDisplay& d = headless_display();
    std::lock_guard<std::mutex> lock(d.mu);
    std::vector<WindowId> found;
    for (const auto& [id, w] : d.windows) {
      if (prefix ? w.class_name.starts_with(name) : w.class_name == name) found.push_back(id);
    }
    return found;
  }

  bool post_message(WindowId window, uint32_t message, uint64_t wparam, int64_t lparam) override {
    if (!message_params_to_wire(&wparam, &lparam)) return false;
    HeadlessDisplay& d = headless_display();
    std::lock_guard<std::mutex> lock(d.mu);
    auto it = d.windows.find(window);
    if (it == d.windows.end()) {
      PLATFORM_ERROR("message %u: no window %llu\n", message,
                     static_cast<unsigned long long>(window));
      return false;
    }
    HeadlessWindowSystem* owner = it->second.owner;  // alive while d.mu is held
    if (owner->queue_.size() >= kMaxQueuedMessages) {
      PLATFORM_ERROR("message %u to window %llu dropped: %zu messages wait already\n", message,
                     static_cast<unsigned long long>(window), owner->queue_.size());
      return false;
    }
    owner->queue_.push_back(WindowMessage{window, message, wparam, lparam});
    owner->posted_.set();
    return true;
  }

  bool get_message(WindowMessage* out, int timeout_ms) override {
    const Deadline deadline(timeout_ms);
    HeadlessDisplay& d = headless_display();
    for (;;) {
      if (wake_.try_consume()) return false;
      {
        std::lock_guard<std::mutex> lock(d.mu);
        if (!queue_.empty()) {
          *out = queue_.front();
          queue_.pop_front();
          return true;
        }
      }
      // A post after the look above sets posted_, so this wait cannot miss it.
      if (wait_any({&wake_, &posted_}, deadline.remaining()) != 1) return false;
    }
  }

  void wake() override { wake_.set(); }

  void* native_display() override { return nullptr; }
  uintptr_t native_window(WindowId) override { return 0; }

 private:
  // Runs change on the window under the lock; logs (unless what is null) when there is none.
  template <typename Change>
  void with_window(WindowId window, const char* what, Change change) {
    HeadlessDisplay& d = headless_display();
    std::lock_guard<std::mutex> lock(d.mu);
    auto it = d.windows.find(window);
    if (it != d.windows.end()) {
      change(it->second);
    } else if (what != nullptr) {
      PLATFORM_WARNING("%s: no window %llu\n", what, static_cast<unsigned long long>(window));
    }
  }

  const int width_;
  const int height_;
  std::deque<WindowMessage> queue_;  // guarded by headless_display().mu
  Event posted_;                     // set by every post (auto-reset)
  Event wake_;                       // set by wake(): one get_message returns false
};

}  // namespace

std::unique_ptr<WindowSystem> make_headless_window_system(int screen_width, int screen_height) {
  if (screen_width <= 0 || screen_height <= 0) {
    PLATFORM_WARNING("headless screen %dx%d refused: using 800x480\n", screen_width, screen_height);
    screen_width = 800;
    screen_height = 480;
  }
  return std::make_unique<HeadlessWindowSystem>(screen_width, screen_height);
}

}  // namespace platform::detail
