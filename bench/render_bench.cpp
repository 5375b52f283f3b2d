// Draw figures of the renderer on llvmpipe: RGB565 frames of 800 x 480 and 1080 x 1920 whose
// content changes every frame, uploaded, drawn stretched over an 800 x 480 window, swapped and
// finished; per frame p50 and p99 and frames per second. Baselines of the same run: the same
// draw without an upload (a format code outside the table keeps the texture) and memcpy of
// the frame's bytes. Off screen always; also into an X11 window when DISPLAY is set. Prints
// figures; it is not a test.
#include <EGL/egl.h>
#include <GLES2/gl2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "frontend/hu/ama_video_render.h"

// Last: Xlib's macros clash with names in the headers above.
#include <X11/Xlib.h>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kWindowWidth = 800, kWindowHeight = 480;
constexpr int kFormatNone = 0;  // outside the table: draws with the texture as it is

struct Stats {
  double p50_ms = 0, p99_ms = 0, fps = 0;
};

// Per frame: prepare(i) off the clock, then one_frame(i) timed; warm-up frames first.
Stats measure(int frames, const std::function<void(int)>& prepare,
              const std::function<void(int)>& one_frame) {
  constexpr int kWarmUp = 20;
  std::vector<double> ms;
  ms.reserve(frames);
  double total_ms = 0;
  for (int i = 0; i < kWarmUp + frames; ++i) {
    prepare(i);
    const auto t0 = Clock::now();
    one_frame(i);
    const double t = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (i < kWarmUp) continue;
    ms.push_back(t);
    total_ms += t;
  }
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) {
    return ms[std::min(ms.size() - 1, static_cast<size_t>(q * static_cast<double>(ms.size())))];
  };
  return {at(0.50), at(0.99), frames * 1000.0 / total_ms};
}

// A moving test picture: diagonal bands shifted by the frame number, written over the whole
// frame between timed frames.
void paint(std::vector<uint16_t>& frame, int width, int height, int number) {
  for (int y = 0; y < height; ++y) {
    uint16_t* row = &frame[static_cast<size_t>(y) * width];
    for (int x = 0; x < width; ++x) {
      row[x] = static_cast<uint16_t>(((x + y + number * 8) & 0xFF) * 0x0101 ^ (y << 5));
    }
  }
}

void print_row(const char* target, int w, int h, const char* what, const Stats& s) {
  std::printf("%-9s %4dx%-5d %-26s %8.2f %8.2f %8.1f\n", target, w, h, what, s.p50_ms, s.p99_ms,
              s.fps);
}

void run_target(const char* target, uintptr_t window, void* display) {
  ama_video_render_set_native_window(window, display, 16, kWindowWidth, kWindowHeight);
  AmaVideoRender* render = ama_video_render_create(AMA_RENDER_TYPE_GLESV2);
  if (ama_video_render_connect(render, 0, 0) != 0) {
    std::printf("%-9s connect failed\n", target);
    ama_video_render_destroy(render);
    return;
  }
  struct Size {
    int width, height, frames;
  };
  for (const Size& size : {Size{800, 480, 300}, Size{1080, 1920, 120}}) {
    const int w = size.width, h = size.height;
    // Two frames painted alternately (off the clock), as the presenter's buffers alternate.
    std::vector<uint16_t> frames[2] = {std::vector<uint16_t>(static_cast<size_t>(w) * h),
                                       std::vector<uint16_t>(static_cast<size_t>(w) * h)};
    auto draw = [&](int format, const void* data) {
      ama_video_render_draw(render, format, w, h, w, h, 0, h > w ? 0 : 1, 1, data, 0, 0, 0, 0, 0, 0,
                            0, nullptr);
      glFinish();  // the frame is on the window before the clock stops
    };
    auto paint_next = [&](int i) { paint(frames[i % 2], w, h, i); };
    const Stats upload = measure(size.frames, paint_next,
                                 [&](int i) { draw(AMA_FORMAT_RGB565, frames[i % 2].data()); });
    print_row(target, w, h, "upload+draw+swap", upload);
    const Stats no_upload =
        measure(size.frames, paint_next, [&](int) { draw(kFormatNone, nullptr); });
    print_row(target, w, h, "draw+swap, no upload", no_upload);
    std::vector<uint16_t> copy(frames[0].size());
    const Stats copy_stats = measure(size.frames, paint_next, [&](int i) {
      std::memcpy(copy.data(), frames[i % 2].data(), copy.size() * sizeof(uint16_t));
    });
    print_row(target, w, h, "memcpy of the frame", copy_stats);
  }
  ama_video_render_destroy(render);
}

}  // namespace

int main() {
  std::printf("renderer draw, %dx%d window, RGB565 frames (llvmpipe)\n", kWindowWidth,
              kWindowHeight);
  std::printf("%-9s %-10s %-26s %8s %8s %8s\n", "target", "frame", "what", "p50 ms", "p99 ms",
              "fps");
  run_target("headless", 0, nullptr);
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') {
    std::printf("x11       (DISPLAY not set)\n");
    return 0;
  }
  Display* display = XOpenDisplay(name);
  if (display == nullptr) {
    std::printf("x11       cannot open display %s\n", name);
    return 0;
  }
  const ::Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0,
                                              kWindowWidth, kWindowHeight, 0, 0, 0);
  XMapWindow(display, window);
  XSync(display, False);
  run_target("x11", window, display);
  XDestroyWindow(display, window);
  XCloseDisplay(display);
  return 0;
}
