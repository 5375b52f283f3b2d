// Viewport fitting for the renderer: the one fitting the touch mapping also uses.
#include "frontend/hu/ama_video_render.h"
#include "frontend/hu/viewport_fit.h"

AmaViewport ama_fit_viewport(int content_width, int content_height, int direction, int stretch,
                             int window_width, int window_height) {
  const hu::Viewport v = hu::fit_viewport(content_width, content_height, direction, stretch == 1,
                                          window_width, window_height);
  return {v.x, v.y, v.width, v.height};
}
