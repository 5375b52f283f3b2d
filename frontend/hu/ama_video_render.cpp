// The renderer object: a back-end type with its object and table of operations, and the
// module's state shared by every renderer (the registered native window and the connected
// flag).
#include "frontend/hu/ama_video_render.h"

#include <atomic>
#include <mutex>

#include "frontend/frontend_log.h"
#include "frontend/hu/ama_video_render_backend.h"
#include "frontend/hu/ama_video_render_egl.h"

struct AmaVideoRender {
  int type = 0;
  void* backend = nullptr;
  const AmaRenderBackendOps* ops = nullptr;
  AmaRenderCounters counters;
};

namespace {

class RenderModule {
 public:
  void set_window(const AmaNativeWindowDesc& desc) {
    std::lock_guard<std::mutex> lock(mu_);
    window_ = desc;
  }
  AmaNativeWindowDesc window() const {
    std::lock_guard<std::mutex> lock(mu_);
    return window_;
  }
  // The renderer whose connect set the flag, or null; one per process like the flag.
  std::atomic<AmaVideoRender*> connected{nullptr};

 private:
  mutable std::mutex mu_;  // guards window_ (registered on the window thread, read at connect)
  AmaNativeWindowDesc window_;
};

RenderModule& module() {
  static RenderModule m;
  return m;
}

}  // namespace

AmaNativeWindowDesc ama_registered_native_window() { return module().window(); }

void ama_video_render_set_native_window(uintptr_t window, void* display, int bits_per_pixel,
                                        int width, int height) {
  module().set_window({window, display, bits_per_pixel, width, height});
}

AmaVideoRender* ama_video_render_create(int type) {
  if (type != AMA_RENDER_TYPE_GLESV2) {
    FRONTEND_ERROR("ama_video_render_create: unknown renderer type %d\n", type);
    return nullptr;
  }
  auto* render = new AmaVideoRender;
  render->type = type;
  render->ops = &kAmaGlesBackendOps;
  render->backend = ama_gles_backend_create(&render->counters);
  return render;
}

int ama_video_render_connect(AmaVideoRender* render, int /*mode*/, int /*reserved*/) {
  if (render == nullptr) return -1;
  if (module().connected.load() != nullptr) return 0;
  // The flag is set only when the back end came up, so that a later connect may try again.
  if (render->ops->connect(render->backend, 0) != 0) return -1;
  module().connected.store(render);
  return 0;
}

int ama_video_render_disconnect(AmaVideoRender* render, int mode) {
  if (render == nullptr || module().connected.load() == nullptr) return 0;
  render->ops->disconnect(render->backend, mode);
  module().connected.store(nullptr);
  return 0;
}

void ama_video_render_destroy(AmaVideoRender* render) {
  if (render == nullptr) return;
  // A renderer destroyed while connected releases EGL and the flag, so that the next
  // renderer can connect. One only released by a mode-1 disconnect still holds its surface
  // and context: they go too, or its window would stay bound to a surface no one can reach.
  // While another renderer is connected nothing is torn down, as that one may draw on the
  // same EGL display.
  AmaVideoRender* const connected = module().connected.load();
  if (connected == render) {
    ama_video_render_disconnect(render, 0);
  } else if (connected == nullptr) {
    render->ops->disconnect(render->backend, 0);
  }
  render->ops->destroy(render->backend);
  delete render;
}

int ama_video_render_draw(AmaVideoRender* render, int format, int width, int height,
                          int content_width, int content_height, int degrees, int direction,
                          int stretch, const void* data, int overlay_format, int overlay_width,
                          int overlay_height, int overlay_view_width, int overlay_view_height,
                          int overlay_x, int overlay_y, const void* overlay_data) {
  if (render == nullptr) return 0;
  const AmaDrawArgs args{.format = format,
                         .width = width,
                         .height = height,
                         .content_width = content_width,
                         .content_height = content_height,
                         .degrees = degrees,
                         .direction = direction,
                         .stretch = stretch,
                         .data = data,
                         .overlay_format = overlay_format,
                         .overlay_width = overlay_width,
                         .overlay_height = overlay_height,
                         .overlay_view_width = overlay_view_width,
                         .overlay_view_height = overlay_view_height,
                         .overlay_x = overlay_x,
                         .overlay_y = overlay_y,
                         .overlay_data = overlay_data};
  return render->ops->draw(render->backend, args);
}

int ama_video_render_read_back(AmaVideoRender* render, int x, int y, int width, int height,
                               uint8_t* out) {
  if (render == nullptr || out == nullptr) return -1;
  return render->ops->read_back(render->backend, x, y, width, height, out);
}

AmaRenderCounters ama_video_render_counters(const AmaVideoRender* render) {
  return render != nullptr ? render->counters : AmaRenderCounters{};
}
