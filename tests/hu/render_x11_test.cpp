// Frames drawn into an X11 window of a private Xvfb and read back after the swap, from the
// preserved back buffer and from the copy kept where the back buffer is not preserved.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "frontend/hu/ama_video_render.h"
#include "frontend/hu/ama_video_render_egl.h"
#include "tests/hu/render_test_support.h"

// Last: Xlib's macros (None, Bool, Status) clash with names in the headers above.
#include <X11/Xlib.h>

extern char** environ;

namespace {

using namespace render_test;

constexpr int kWidth = 320, kHeight = 240;

// An Xvfb of our own on a free display number, which it writes to a pipe when ready.
class PrivateXvfb {
 public:
  PrivateXvfb() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    const int write_end = fcntl(fds[1], F_DUPFD, 3);  // inherited: no close-on-exec
    close(fds[1]);
    const std::string fd = std::to_string(write_end);
    const char* argv[] = {"Xvfb",    "-displayfd", fd.c_str(),   "-nolisten", "tcp",
                          "-screen", "0",          "640x480x24", nullptr};
    if (posix_spawnp(&pid_, "Xvfb", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
      pid_ = -1;
    }
    close(write_end);
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fds[0], POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char c;
      if (read(fds[0], &c, 1) != 1) break;
      if (c == '\n') {
        display_ = ":" + number;
        break;
      }
      number += c;
    }
    close(fds[0]);
  }
  ~PrivateXvfb() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

struct WindowCase {
  const char* name;
  int bits_per_pixel;  // 16: the depth-16 list on a 24-bit server
  bool force_copy;
};
void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.name; }
const WindowCase kWindowCases[] = {{"preserved16", 16, false}, {"copy32", 32, true}};

class RenderX11 : public ::testing::TestWithParam<WindowCase> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(xvfb_.display().empty()) << "Xvfb did not start";
    display_ = XOpenDisplay(xvfb_.display().c_str());
    ASSERT_NE(display_, nullptr);
    window_ =
        XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, kWidth, kHeight, 0, 0, 0);
    XMapWindow(display_, window_);
    XSync(display_, False);
    ama_egl_set_test_options({.force_copy = GetParam().force_copy});
    ama_video_render_set_native_window(window_, display_, GetParam().bits_per_pixel, kWidth,
                                       kHeight);
    render_ = ama_video_render_create(AMA_RENDER_TYPE_GLESV2);
    ASSERT_EQ(ama_video_render_connect(render_, 0, 0), 0);
  }
  void TearDown() override {
    ama_video_render_destroy(render_);
    if (display_ != nullptr) {
      XDestroyWindow(display_, window_);
      XCloseDisplay(display_);
    }
  }

  PrivateXvfb xvfb_;
  Display* display_ = nullptr;
  Window window_ = 0;
  AmaVideoRender* render_ = nullptr;
};

TEST_P(RenderX11, ReadsBackWhatTheLastSwapShowed) {
  const std::vector<uint8_t> picture = quadrant_picture(AMA_FORMAT_RGB565, 40, 30);
  const std::vector<uint16_t> green = plain_565(8, 8, kGreen);
  for (int degrees : {0, 90}) {
    ama_video_render_draw(render_, AMA_FORMAT_RGB565, 8, 8, 1080, 1920, 0, 0, 1, green.data(), 0, 0,
                          0, 0, 0, 0, 0, nullptr);
    ama_video_render_draw(render_, AMA_FORMAT_RGB565, 40, 30, 1080, 1920, degrees, 0, 1,
                          picture.data(), 0, 0, 0, 0, 0, 0, 0, nullptr);
    const DrawnWindow w(render_, kWidth, kHeight);
    ASSERT_EQ(w.result(), 0);
    expect_quarters(quarters_of(w, 0, 0, kWidth, kHeight),
                    degrees == 0 ? Quarters{kRed, kGreen, kBlue, kWhite}
                                 : Quarters{kBlue, kRed, kWhite, kGreen});

    // A part of the window reads as the same pixels; a part beyond its edge reads what is
    // inside.
    for (const AmaViewport& part : {AmaViewport{70, 50, 9, 7}, AmaViewport{kWidth - 4, 0, 8, 2}}) {
      std::vector<uint8_t> rgba(static_cast<size_t>(part.width) * part.height * 4);
      ASSERT_EQ(
          ama_video_render_read_back(render_, part.x, part.y, part.width, part.height, rgba.data()),
          0);
      for (int y = 0; y < part.height; ++y) {
        for (int x = 0; x < part.width && part.x + x < kWidth; ++x) {
          const uint8_t* p = &rgba[(static_cast<size_t>(y) * part.width + x) * 4];
          ASSERT_EQ((Rgb{p[0], p[1], p[2]}), w.at(part.x + x, kHeight - 1 - (part.y + y)))
              << "at " << part.x + x << "," << part.y + y;
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Windows, RenderX11, ::testing::ValuesIn(kWindowCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
