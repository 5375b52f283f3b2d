// The renderer's back-end interface (a table of operations) and the OpenGL ES 2.0 back end
// that fills it.
#pragma once

#include <cstdint>

#include "frontend/hu/ama_video_render.h"

// The arguments of one draw, as ama_video_render_draw takes them.
struct AmaDrawArgs {
  int format = 0, width = 0, height = 0;
  int content_width = 0, content_height = 0;
  int degrees = 0, direction = 0, stretch = 0;
  const void* data = nullptr;
  int overlay_format = 0, overlay_width = 0, overlay_height = 0;
  int overlay_view_width = 0, overlay_view_height = 0;
  int overlay_x = 0, overlay_y = 0;
  const void* overlay_data = nullptr;
};

// Back-end operations, in slot order; read_back follows the four of the table.
struct AmaRenderBackendOps {
  int (*connect)(void* backend, int mode);
  int (*draw)(void* backend, const AmaDrawArgs& args);
  int (*disconnect)(void* backend, int mode);
  void (*destroy)(void* backend);
  int (*read_back)(void* backend, int x, int y, int width, int height, uint8_t* out);
};

// The OpenGL ES 2.0 back end: its object (counting its uploads into *counters) and its table.
void* ama_gles_backend_create(AmaRenderCounters* counters);
extern const AmaRenderBackendOps kAmaGlesBackendOps;

// The shader sources, exactly as compiled.
extern const char kAmaVertexShaderSource[];
extern const char kAmaFragmentShaderSource[];
