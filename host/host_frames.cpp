// The frame-drawn hook of qivmain (presenter thread).
#include "host/host_frames.h"

#include <atomic>
#include <cstdio>

#include "frontend/hu/hu_main.h"
#include "frontend/hu/snapshot_png.h"
#include "host/host_states.h"
#include "libkslink/ks_link_prepare.h"

namespace host {
namespace {

struct Watch {
  std::string snapshot_path;  // written before the hook is installed, then only read
  std::atomic<bool> first_pending{true};
};

Watch& watch() {
  static Watch* w = new Watch;  // outlives the presenter thread
  return *w;
}

// The phone's preparation that led to this link: its timed steps and the files pushed.
void print_preparation() {
  for (const auto& step : kslink::take_prepare_steps()) {
    char line[160];
    std::snprintf(line, sizeof line, "prepare step %-34s %8.1f ms", step.name.c_str(), step.ms);
    print_line(line);
  }
  for (const auto& file : kslink::take_pushed_files()) print_line("pushed " + file);
}

void on_frame_drawn(AmaVideoRender* render, int width, int height, void*) {
  Watch& w = watch();
  if (!w.first_pending.exchange(false)) return;
  print_line("first frame drawn");
  print_preparation();
  if (w.snapshot_path.empty()) return;
  if (snapshot_window_png(render, width, height, w.snapshot_path)) {
    print_line("snapshot: " + w.snapshot_path);
  } else {
    print_line("snapshot failed: " + w.snapshot_path);
  }
}

}  // namespace

void watch_drawn_frames(const std::string& snapshot_path) {
  watch().snapshot_path = snapshot_path;
  hu_set_frame_drawn_hook(on_frame_drawn, nullptr);
}

void stop_watching_frames() { hu_set_frame_drawn_hook(nullptr, nullptr); }

void frames_on_link_state(int state) {
  if (state == 1) watch().first_pending = true;
}

}  // namespace host
