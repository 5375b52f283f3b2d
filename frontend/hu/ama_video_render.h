// The phone's picture in the mirror window: EGL and OpenGL ES 2.0 draw one textured quad
// fitted to the window (keeping the aspect ratio or stretched), turned by a multiple of
// 90 degrees in the vertex shader, and an optional alpha-blended overlay quad (the
// button bar) in a viewport of its own.
//
// A renderer is a small object with a table of back-end operations; the only back end
// is OpenGL ES 2.0 (type 2). Every operation is called from one thread, the video
// presenter's; the renderer has no locks of its own.
//
// With a native window registered, EGL draws into that X11 window; with none (window 0,
// display null: the headless window system) it draws off screen into a surface of the
// registered size, which read_back and the snapshot read.
#pragma once

#include <cstdint>

enum {
  AMA_RENDER_TYPE_GLESV2 = 2,
  AMA_FORMAT_RGB888 = 1,
  AMA_FORMAT_RGBA8888 = 2,  // overlay only
  AMA_FORMAT_RGB565 = 3,
};

struct AmaVideoRender;  // the renderer object

// Registers the native window description used by the next connect: the X11 window id
// (0 headless), the X11 Display* (null headless), bits per pixel, width and height.
void ama_video_render_set_native_window(uintptr_t window, void* display, int bits_per_pixel,
                                        int width, int height);
// A renderer with its back end and EGL object; nothing drawn yet. Null for a type other
// than 2.
AmaVideoRender* ama_video_render_create(int type);
// Sets up EGL and GL once per process (a module-wide connected flag). 0, or -1 when the
// back end's connect failed.
int ama_video_render_connect(AmaVideoRender* render, int mode, int reserved);
// Tears down (mode 1: only releases the context from the calling thread). 0.
int ama_video_render_disconnect(AmaVideoRender* render, int mode);
// Frees the back end and the object; null is allowed.
void ama_video_render_destroy(AmaVideoRender* render);
// Draws one frame and swaps. Overlay y counts from the bottom of the window. A null
// overlay_data draws no overlay. 0.
int ama_video_render_draw(AmaVideoRender* render, int format, int width, int height,
                          int content_width, int content_height, int degrees, int direction,
                          int stretch, const void* data, int overlay_format, int overlay_width,
                          int overlay_height, int overlay_view_width, int overlay_view_height,
                          int overlay_x, int overlay_y, const void* overlay_data);

// Reads back what the last draw put on the window (after its swap), in RGBA, rows from
// the bottom as OpenGL counts them, into out (width * height * 4 bytes). Called on the
// drawing thread. 0, or -1 when not connected.
int ama_video_render_read_back(AmaVideoRender* render, int x, int y, int width, int height,
                               uint8_t* out);

// How often the picture texture was specified anew (glTexImage2D) and updated in place
// (glTexSubImage2D) since the renderer was created; for tests and benchmarks.
struct AmaRenderCounters {
  uint64_t picture_specified = 0;
  uint64_t picture_updated = 0;
  uint64_t overlay_drawn = 0;
};
AmaRenderCounters ama_video_render_counters(const AmaVideoRender* render);

// Viewport fitting, shared by the renderer and the touch mapping: the picture's rectangle
// (x, y from the bottom-left, width, height) in a window of window_width x window_height
// for a phone screen of content_width x content_height in that direction (0 portrait,
// 1 landscape), stretched to the whole window or keeping its aspect ratio.
struct AmaViewport {
  int x = 0, y = 0, width = 0, height = 0;
};
AmaViewport ama_fit_viewport(int content_width, int content_height, int direction, int stretch,
                             int window_width, int window_height);
