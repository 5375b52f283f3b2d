// The renderer's EGL object and its native platform: which display and window EGL draws
// into. An X11 window when a window id and a Display* were registered; otherwise an
// off-screen surface of the registered size on Mesa's surfaceless platform (a pbuffer, or,
// where no pbuffer config exists, a configless context drawing into a framebuffer object).
#pragma once

#include <EGL/egl.h>
#include <GLES2/gl2.h>

#include <cstdint>
#include <vector>

// The native window description registered by the mirror window.
struct AmaNativeWindowDesc {
  uintptr_t window = 0;     // X11 window id; 0 headless
  void* display = nullptr;  // X11 Display*; null headless
  int bits_per_pixel = 0;
  int width = 0;
  int height = 0;

  bool is_x11() const { return window != 0 && display != nullptr; }
};

// The description last registered with ama_video_render_set_native_window.
AmaNativeWindowDesc ama_registered_native_window();

// The native platform's state: a copy of the registered description taken at connect.
struct AmaNativePlatform {
  AmaNativeWindowDesc desc;
  uintptr_t window = 0;  // the window EGL draws into, taken by create_window
};

// Native platform operations, in slot order. Each returns 0 on success.
struct AmaNativePlatformOps {
  int (*connect_display)(AmaNativePlatform* platform);
  int (*create_window)(AmaNativePlatform* platform, int width, int height);
  int (*destroy_window)(AmaNativePlatform* platform);
  int (*disconnect_display)(AmaNativePlatform* platform);
  void (*release)(AmaNativePlatform* platform);
};

// How the drawn picture is kept for read-back.
enum class AmaReadSource {
  kSurface,      // the surface's (preserved) back buffer or the pbuffer
  kFramebuffer,  // the framebuffer object of a configless context
  kCopy,         // a copy taken before each swap (window without a preserved back buffer)
};

// Choices that tests use to reach the fallbacks the machine would not pick by itself.
struct AmaEglTestOptions {
  bool force_configless = false;  // headless: skip the pbuffer config
  bool force_copy = false;        // X11: keep a copy instead of a preserved back buffer
};
void ama_egl_set_test_options(const AmaEglTestOptions& options);

struct AmaEgl {
  int platform_type = 2;  // window system
  const AmaNativePlatformOps* ops = nullptr;
  AmaNativePlatform* platform = nullptr;
  EGLDisplay display = EGL_NO_DISPLAY;
  EGLContext context = EGL_NO_CONTEXT;
  EGLConfig config = nullptr;
  EGLSurface surface = EGL_NO_SURFACE;

  AmaReadSource read_source = AmaReadSource::kSurface;
  GLuint framebuffer = 0;      // configless only
  GLuint colour_buffer = 0;    // its RGBA renderbuffer
  std::vector<uint8_t> shown;  // kCopy: the last swapped picture, RGBA, rows from the bottom
};

// The EGL object with the native platform operations; release with ama_egl_destroy.
AmaEgl* ama_egl_create();
void ama_egl_destroy(AmaEgl* egl);

// Display, config, context, surface, made current on the calling thread. False on any
// failure, with everything made so far released again.
bool ama_egl_connect(AmaEgl& egl);
// What following the registered native window took (ama_egl_follow_window).
enum class AmaFollow {
  kSame,       // nothing changed since the connect or the last follow
  kFollowed,   // a new size drawn at from now on, or a surface made on a new window
  kReconnect,  // another display (or off screen now): only a new connect can follow
  kFailed,     // no surface on the new window (logged); nothing is drawn
};
// Follows the native window registered since the connect: the mirror window was resized,
// or ended and came again as a new window on the same display (the old surface is
// destroyed, so that nothing is drawn into a window that is gone). On the drawing thread.
AmaFollow ama_egl_follow_window(AmaEgl& egl);
// Makes the context current with the surface (and binds the framebuffer object). False when
// EGL refused.
bool ama_egl_make_current(AmaEgl& egl);
// Releases the context from the calling thread.
void ama_egl_release_current(AmaEgl& egl);
// Shows the drawn frame: eglSwapBuffers, or glFlush off screen; keeps the copy first when
// read-back needs one.
void ama_egl_swap(AmaEgl& egl);
// Reads RGBA pixels of the shown picture, rows from the bottom. The context is current.
void ama_egl_read_pixels(AmaEgl& egl, int x, int y, int width, int height, uint8_t* out);
// Tears EGL down in the order of the disconnect. 0, or -1 when a native operation failed.
int ama_egl_disconnect(AmaEgl& egl);
// True while a display is initialised.
inline bool ama_egl_connected(const AmaEgl& egl) { return egl.display != EGL_NO_DISPLAY; }
