// The frame handler: runs on the link's presenter thread under the frame-buffer lock, for
// every frame. It allocates nothing after the first frame and blocks on nothing but the
// draw (the overlay is copied out under its small lock).
#include "frontend/hu/ama_video_render.h"
#include "frontend/hu/hu_log.h"
#include "frontend/hu/hu_state.h"
#include "libkslink/ks_link.h"
#include "platform/platform.h"

namespace hu {
namespace {

constexpr int kFramesPerRateLog = 10;

// Rotation of the picture for the phone's orientation (capture video is never turned).
int rotation_for(uint32_t orientation) {
  if (kl_is_capture_video() != 0) return 0;
  switch (orientation) {
    case 90:
      return 270;
    case 180:
      return 180;
    case 270:
      return 90;
    default:
      return 0;
  }
}

// False once the display is gone: nothing more is drawn into it (a draw on a lost
// connection may never return), and the window ends by its message loop.
bool display_usable() {
  const auto ws = mirror_window_ref().first;
  if (!ws || !ws->connection_lost()) return true;
  if (state().window_drawable.exchange(false)) HU_LOG_E("the display is gone: drawing stops\n");
  return false;
}

}  // namespace

void frame_data_cbk(int /*x*/, int /*y*/, int width, int height, int /*format*/, void* data,
                    int length) {
  HuState& s = state();
  if (s.mirror_mode.load() == kMirrorOff) return;
  // The renderer reads width x height RGB565 pixels: never more than the frame holds.
  if (data == nullptr || width <= 0 || height <= 0 ||
      int64_t{width} * height * 2 > int64_t{length}) {
    return;
  }
  if (!s.render_created.load()) {
    // Created and connected once per process, on this thread, and never disconnected.
    HU_LOG_I("ama_video_render_connect 0 b\n");
    s.render = ama_video_render_create(AMA_RENDER_TYPE_GLESV2);
    if (s.render != nullptr && ama_video_render_connect(s.render, 0, 0) != 0) {
      HU_LOG_E("renderer not connected: nothing will be drawn\n");
      ama_video_render_destroy(s.render);
      s.render = nullptr;
    }
    HU_LOG_I("ama_video_render_connect 0 e g_Render=%p\n", static_cast<void*>(s.render));
    s.render_created = true;
  }
  if (s.mirror_mode.load() == kMirrorOn && s.window_state.load() != kWindowShown) {
    switch_mirror_mode();
  }
  if (s.first_frame_pending.exchange(false)) s.first_frame.set();

  uint32_t frame_width = 0, frame_height = 0, screen_width = 0, screen_height = 0;
  uint32_t orientation = 0, direction = 0;
  kl_get_video_info(&frame_width, &frame_height, &screen_width, &screen_height, &orientation,
                    &direction);
  s.orientation = orientation;

  if (s.frame_count == 0) s.frame_start_tick = platform::tick_count_ms();
  ++s.frame_count;

  const int rotation = rotation_for(orientation);
  bool opened = false;
  const Overlay overlay = s.ui.frame_overlay(&opened);
  if (opened) s.bar_opened.set();

  std::unique_lock<std::mutex> draw_lock(s.draw_mutex);
  if (s.render != nullptr && s.window_drawable.load() && display_usable()) {
    const Image* image = overlay.image.get();
    ama_video_render_draw(s.render, AMA_FORMAT_RGB565, width, height,
                          static_cast<int>(screen_width), static_cast<int>(screen_height), rotation,
                          static_cast<int>(direction), s.stretch.load(), data, AMA_FORMAT_RGBA8888,
                          image ? image->width : 0, image ? image->height : 0, overlay.view_width,
                          overlay.view_height, overlay.x, overlay.y,
                          image ? image->rgba.data() : nullptr);
    s.frames_drawn.fetch_add(1);
    std::lock_guard<std::mutex> lock(s.frame_hook_mutex);
    if (s.frame_hook != nullptr) {
      s.frame_hook(s.render, s.window_width.load(), s.window_height.load(), s.frame_hook_context);
    }
  }
  draw_lock.unlock();

  if (s.frame_count >= kFramesPerRateLog) {
    const double elapsed = (platform::tick_count_ms() - s.frame_start_tick) / 1000.0;
    if (elapsed > 0) HU_LOG_I("frame\t= %f fps\n", kFramesPerRateLog / elapsed);
    s.frame_count = 0;
  }
}

}  // namespace hu
