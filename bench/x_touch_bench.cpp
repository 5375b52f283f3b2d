// Touch through X: a pointer press made with the X test extension on the head unit's
// mirror window (on an Xvfb of its own) until the simulated phone decoded the contact,
// p50 and p99 over a few hundred taps at varying points of the picture. The baseline of
// the same run is kl_input_touchevent_press called directly with the same phone points,
// so that the window system's share shows.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/bench_link.h"
#include "bench/latency_stats.h"
#include "frontend/hu/hu_touch_map.h"
#include "libkslink/ks_link.h"
#include "libkslink/ks_link_event.h"
#include "libkslink_utils/src/kslink_util_log.h"
#include "tests/e2e/hu_with_phone.h"
#include "tests/e2e/x_pointer.h"
#include "tests/support/xvfb_server.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kTaps = 300;
constexpr int kWaitMs = 5000;
constexpr int kWindowWidth = 800, kWindowHeight = 480;

struct Point {
  int x, y;
};

// Points inside the picture of a 1080 x 1920 portrait phone (viewport x 265..535), more
// than 10 pixels apart from one tap to the next, away from the button bar's handle.
std::vector<Point> tap_points() {
  std::vector<Point> points;
  for (int i = 0; i < kTaps; ++i) {
    points.push_back({275 + (i * 37) % 250, 10 + (i * 53) % 460});
  }
  return points;
}

// Waits until the phone has decoded `count` touches; the time the last one was decoded.
bool wait_touches(phonesim::Phone& phone, size_t count, Clock::time_point* at) {
  if (!kslink::test::eventually([&] { return phone.touches().size() >= count; }, kWaitMs))
    return false;
  if (at != nullptr) *at = phone.touches()[count - 1].at;
  return true;
}

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// Taps through X: press, wait for the phone's "down", release, wait for its "up".
std::vector<double> x_taps(e2e::XPointer& pointer, uint64_t window, phonesim::Phone& phone) {
  std::vector<double> ms;
  for (const Point& p : tap_points()) {
    const size_t seen = phone.touches().size();
    Clock::time_point decoded;
    if (!pointer.move_to(window, p.x, p.y)) break;
    const auto t0 = Clock::now();
    if (!pointer.button(true) || !wait_touches(phone, seen + 1, &decoded)) break;
    ms.push_back(ms_between(t0, decoded));
    if (!pointer.button(false) || !wait_touches(phone, seen + 2, nullptr)) break;
  }
  return ms;
}

// The same taps with the phone points handed straight to the link's touch entry.
std::vector<double> direct_taps(phonesim::Phone& phone) {
  hu::TouchGeometry g;
  g.screen_width = 1080;
  g.screen_height = 1920;
  std::vector<double> ms;
  for (const Point& p : tap_points()) {
    int x = 0, y = 0;
    if (!hu::map_window_point(g, p.x, p.y, &x, &y)) continue;
    const size_t seen = phone.touches().size();
    Clock::time_point decoded;
    const auto t0 = Clock::now();
    if (kl_input_touchevent_press(x, y, 1, 0) != 0 || !wait_touches(phone, seen + 1, &decoded)) {
      break;
    }
    ms.push_back(ms_between(t0, decoded));
    kl_input_touchevent_release(x, y, 1, 0);
    if (!wait_touches(phone, seen + 2, nullptr)) break;
  }
  return ms;
}

}  // namespace

int main() {
  kslink::test::XvfbServer xvfb(kWindowWidth, kWindowHeight);
  if (!xvfb.running()) {
    std::fprintf(stderr, "x_touch_bench: Xvfb did not start: %s\n", xvfb.error().c_str());
    return 1;
  }
  setenv("DISPLAY", xvfb.display_name().c_str(), 1);
  setenv("KSLINK_WINDOW", "x11", 1);
  bench::write_bench_config();
  LogInitialize();
  e2e::HeadUnitWithPhone::Options options;
  options.phone.request_mirroring = true;
  e2e::HeadUnitWithPhone hu(options);
  e2e::XPointer pointer(xvfb.display_name());
  if (!pointer.ok() || !hu.start(kWaitMs * 6)) {
    std::fprintf(stderr, "x_touch_bench: the mirror window did not come up\n");
    return 1;
  }
  const uint64_t window = hu_mirror_window();
  std::printf("Touch: press -> contact decoded at the simulated phone (HID reports), %d taps\n",
              kTaps);
  const std::vector<double> direct = direct_taps(hu.phone());
  const std::vector<double> through_x = x_taps(pointer, window, hu.phone());
  bench::print_latency_row("kl_input_touchevent_press (baseline)", direct, false);
  bench::print_latency_row("X pointer press on the mirror window", through_x, false);
  std::printf("  window system's share at p50: %.3f ms\n",
              bench::percentile(through_x, 0.5) - bench::percentile(direct, 0.5));
  hu.stop();
  return direct.size() == kTaps && through_x.size() == kTaps ? 0 : 1;
}
