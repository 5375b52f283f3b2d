// The EGL object: display, config, context and surface of the registered native window, or
// an off-screen target of its size when there is no window.
#include "frontend/hu/ama_video_render_egl.h"

#include <EGL/eglext.h>
#include <GLES2/gl2ext.h>
#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "frontend/frontend_log.h"

namespace {

// Read once per connect, and only off screen: with a registered window surface_bit is
// EGL_WINDOW_BIT and this flag has no effect.
std::atomic<bool> g_force_configless{false};
// Read by choose_read_source, so a change takes effect at the next connect or the next move to a
// new window, not on the surface in use.
std::atomic<bool> g_force_copy{false};

// The native platform: the registered window description, nothing to open or close.
int connect_display(AmaNativePlatform* platform) {
  platform->desc = ama_registered_native_window();
  return 0;
}
int create_window(AmaNativePlatform* platform, int /*width*/, int /*height*/) {
  // Relies on connect_display, or the follow step, having filled desc first. create_surface reads
  // platform->window, not desc.window, so this must run before it.
  platform->window = platform->desc.window;
  return 0;
}
int destroy_window(AmaNativePlatform* /*platform*/) { return 0; }
int disconnect_display(AmaNativePlatform* /*platform*/) { return 0; }
void release(AmaNativePlatform* platform) { delete platform; }

// The initialiser is positional and several slots share one signature, so two swapped entries
// would still compile. Keep the order of AmaNativePlatformOps.
const AmaNativePlatformOps kPlatformOps = {connect_display, create_window, destroy_window,
                                           disconnect_display, release};

// The config lists: the RGBA list for 24 and 32 bits per pixel, otherwise the depth-16 list.
// Off screen the window bit becomes the pbuffer bit.
struct ConfigList {
  // Attribute and value pairs ended by EGL_NONE. The RGBA list fills 13 of the 16 slots, which
  // leaves room for one more pair.
  EGLint attributes[16];
};
ConfigList config_list(bool rgba, EGLint surface_bit) {
  if (rgba) {
    // A size of 1 is a minimum, not an exact match: EGL accepts any config with at least one bit
    // in that channel and sorts the deeper ones first.
    return {{EGL_SURFACE_TYPE, surface_bit, EGL_RED_SIZE, 1, EGL_GREEN_SIZE, 1, EGL_BLUE_SIZE, 1,
             EGL_ALPHA_SIZE, 1, EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT, EGL_NONE}};
  }
  return {{EGL_SURFACE_TYPE, surface_bit, EGL_DEPTH_SIZE, 16, EGL_RENDERABLE_TYPE,
           EGL_OPENGL_ES2_BIT, EGL_NONE}};
}
const EGLint kContextAttributes[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};

// Matches whole names in a space-separated list. Looking for EGL_KHR_image in "EGL_KHR_image_base
// EGL_KHR_image", the first hit is followed by '_' and is rejected, the second ends the string and
// counts. A null list, as from a failed eglQueryString, has no extensions.
bool has_extension(const char* list, const char* name) {
  if (list == nullptr) return false;
  const size_t n = std::strlen(name);
  for (const char* p = std::strstr(list, name); p != nullptr; p = std::strstr(p + n, name)) {
    if ((p == list || p[-1] == ' ') && (p[n] == ' ' || p[n] == '\0')) return true;
  }
  return false;
}

EGLDisplay platform_display(const AmaNativeWindowDesc& desc) {
  // Looked up on the first call and kept for later connects.
  static const auto get_platform_display = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
      eglGetProcAddress("eglGetPlatformDisplayEXT"));
  if (get_platform_display == nullptr) {
    FRONTEND_ERROR("EGL has no eglGetPlatformDisplayEXT\n");
    return EGL_NO_DISPLAY;
  }
  // Without a display Mesa's default platform would look for one: off screen is asked for
  // by name.
  if (desc.is_x11()) return get_platform_display(EGL_PLATFORM_X11_KHR, desc.display, nullptr);
  return get_platform_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
}

// One config for the list, or false. A list that matches nothing on a window falls back to
// the RGBA list (a 16-bit list on a deeper X server).
bool choose_config(AmaEgl& egl, bool rgba, EGLint surface_bit, EGLint* count) {
  ConfigList list = config_list(rgba, surface_bit);
  // EGL_TRUE with a count of 0 means that nothing matched, which is not an error here. At most one
  // config is asked for, so count ends as 0 or 1 and the caller has to test it.
  if (eglChooseConfig(egl.display, list.attributes, &egl.config, 1, count) != EGL_TRUE) {
    FRONTEND_ERROR("eglChooseConfig() failed.\n");
    return false;
  }
  // Only a window gets the second try. An empty pbuffer result stays at 0, because connect_steps
  // answers that with a configless context.
  if (*count == 0 && !rgba && surface_bit == EGL_WINDOW_BIT) {
    FRONTEND_LOG(KSLINK_LOG_LEVEL_WARNING,
                 "no EGL config with a 16-bit depth buffer for the window, using the RGBA list\n");
    list = config_list(true, surface_bit);
    if (eglChooseConfig(egl.display, list.attributes, &egl.config, 1, count) != EGL_TRUE) {
      FRONTEND_ERROR("eglChooseConfig() failed.\n");
      return false;
    }
  }
  return true;
}

// The surface of the registered window, or off screen a pbuffer of the registered size.
EGLSurface create_surface(AmaEgl& egl, int width, int height) {
  // Without a config there is nothing to make a surface from. connect_steps accepts EGL_NO_SURFACE
  // in this one case and draws into a framebuffer object instead.
  if (egl.config == EGL_NO_CONFIG_KHR) return EGL_NO_SURFACE;
  if (!egl.platform->desc.is_x11()) {
    const EGLint size[] = {EGL_WIDTH, width, EGL_HEIGHT, height, EGL_NONE};
    return eglCreatePbufferSurface(egl.display, egl.config, size);
  }
  EGLSurface surface = eglCreateWindowSurface(
      egl.display, egl.config, static_cast<EGLNativeWindowType>(egl.platform->window), nullptr);
  if (surface == EGL_NO_SURFACE) {
    const EGLint error = eglGetError();
    FRONTEND_ERROR("eglCreateWindowSurface on window 0x%lx failed (0x%x)\n",
                   static_cast<unsigned long>(egl.platform->window), error);
    surface = eglCreateWindowSurface(egl.display, egl.config, 0, nullptr);
  }
  return surface;
}

// Off screen without a pbuffer: a framebuffer object with an RGBA colour renderbuffer.
bool create_framebuffer(AmaEgl& egl, int width, int height) {
  // Needs the context to be current, and leaves the framebuffer bound as the draw and read target.
  // On failure the names stay in egl, and release_egl drops them together with the context that
  // owns them.
  glGenFramebuffers(1, &egl.framebuffer);
  glGenRenderbuffers(1, &egl.colour_buffer);
  glBindRenderbuffer(GL_RENDERBUFFER, egl.colour_buffer);
  glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8_OES, width, height);
  glBindFramebuffer(GL_FRAMEBUFFER, egl.framebuffer);
  glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER,
                            egl.colour_buffer);
  if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
    FRONTEND_ERROR("the off-screen framebuffer of %dx%d is incomplete\n", width, height);
    return false;
  }
  return true;
}

// Asks for a back buffer that survives the swap; keeps a copy where there is none.
void choose_read_source(AmaEgl& egl) {
  if (egl.framebuffer != 0) {
    egl.read_source = AmaReadSource::kFramebuffer;
    return;
  }
  egl.read_source = AmaReadSource::kSurface;
  if (!egl.platform->desc.is_x11()) return;  // a pbuffer is never swapped away
  EGLint surface_type = 0;
  // Preserving the back buffer is only possible when the config has the preserved bit, and the
  // surface must then accept the attribute too. If either is missing, the copy is used.
  eglGetConfigAttrib(egl.display, egl.config, EGL_SURFACE_TYPE, &surface_type);
  if (!g_force_copy.load() && (surface_type & EGL_SWAP_BEHAVIOR_PRESERVED_BIT) != 0 &&
      eglSurfaceAttrib(egl.display, egl.surface, EGL_SWAP_BEHAVIOR, EGL_BUFFER_PRESERVED) ==
          EGL_TRUE) {
    return;
  }
  egl.read_source = AmaReadSource::kCopy;
  const AmaNativeWindowDesc& desc = egl.platform->desc;
  // Four bytes per pixel, so a 1280x720 window takes 3,686,400 bytes. The zero fill is what a
  // read-back returns before the first swap.
  egl.shown.assign(static_cast<size_t>(desc.width) * static_cast<size_t>(desc.height) * 4, 0);
  FRONTEND_LOG(KSLINK_LOG_LEVEL_INFO, "no preserved back buffer: read-back keeps a copy\n");
}

// Keeps the GL driver that EGL loaded mapped for the life of the process: a reconnect does
// not load it again, and memory that only its globals point to stays reachable (a leak
// checker reports it as lost once the driver is unmapped at eglTerminate).
void keep_driver_loaded() {
  static std::atomic<bool> done{false};
  // The exchange lets one caller through per process. It runs at the end of a successful connect,
  // when the driver is already mapped and can be found.
  if (done.exchange(true)) return;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void*) {
        const char* name = info->dlpi_name;
        const size_t n = name != nullptr ? std::strlen(name) : 0;
        // The suffix is 7 characters long, and n > 7 also keeps the pointer arithmetic inside the
        // name.
        if (n > 7 && std::strcmp(name + n - 7, "_dri.so") == 0) {
          // RTLD_NOLOAD loads nothing new, it only reaches the mapped library, and RTLD_NODELETE
          // then marks it as never to be unmapped. The handle is not needed afterwards.
          dlopen(name, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
        }
        return 0;
      },
      nullptr);
}

// Releases whatever a failed or finished connect left.
void release_egl(AmaEgl& egl) {
  // The display marks whether there is anything to release, so a second call does nothing. The
  // fields go back to their initial values below, which lets the same object connect again.
  if (egl.display == EGL_NO_DISPLAY) return;
  eglMakeCurrent(egl.display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  if (egl.surface != EGL_NO_SURFACE) eglDestroySurface(egl.display, egl.surface);
  if (egl.context != EGL_NO_CONTEXT) eglDestroyContext(egl.display, egl.context);
  eglTerminate(egl.display);
  eglReleaseThread();
  egl.display = EGL_NO_DISPLAY;
  egl.context = EGL_NO_CONTEXT;
  egl.surface = EGL_NO_SURFACE;
  egl.config = nullptr;
  egl.framebuffer = egl.colour_buffer = 0;
  egl.read_source = AmaReadSource::kSurface;
  egl.shown.clear();
  egl.shown.shrink_to_fit();
}

// Runs the connect in dependency order: description, display, config, context, surface, current
// context, then the read-back choice. It returns at the first failure without cleaning up, as
// ama_egl_connect calls release_egl for that.
bool connect_steps(AmaEgl& egl) {
  egl.ops->connect_display(egl.platform);
  const AmaNativeWindowDesc& desc = egl.platform->desc;
  if (desc.width <= 0 || desc.height <= 0) {
    FRONTEND_ERROR("no native window of a usable size registered (%dx%d)\n", desc.width,
                   desc.height);
    return false;
  }
  // Only one half of the pair was registered, for example a window id with a null display.
  // is_x11() is false then, so the off-screen path is taken and the connect goes on.
  if ((desc.window != 0) != (desc.display != nullptr)) {
    FRONTEND_LOG(KSLINK_LOG_LEVEL_WARNING,
                 "native window 0x%lx with display %p: drawing off screen\n",
                 static_cast<unsigned long>(desc.window), desc.display);
  }
  const bool rgba = desc.bits_per_pixel == 24 || desc.bits_per_pixel == 32;
  const EGLint surface_bit = desc.is_x11() ? EGL_WINDOW_BIT : EGL_PBUFFER_BIT;

  egl.display = platform_display(desc);
  if (egl.display == EGL_NO_DISPLAY) return false;
  if (eglInitialize(egl.display, nullptr, nullptr) != EGL_TRUE) {
    FRONTEND_ERROR("eglInitialize() failed.\n");
    // Reset so that release_egl returns at once and does not terminate a display that was never
    // initialised.
    egl.display = EGL_NO_DISPLAY;
    return false;
  }
  if (eglBindAPI(EGL_OPENGL_ES_API) != EGL_TRUE) return false;

  EGLint count = 0;
  if (surface_bit == EGL_PBUFFER_BIT && g_force_configless.load()) {
    count = 0;
  } else if (!choose_config(egl, rgba, surface_bit, &count)) {
    return false;
  }
  if (count == 0) {
    const char* extensions = eglQueryString(egl.display, EGL_EXTENSIONS);
    // Going on without a config takes both an off-screen target and one of the two extensions. A
    // window with no matching config fails here.
    if (surface_bit != EGL_PBUFFER_BIT ||
        !(has_extension(extensions, "EGL_KHR_no_config_context") ||
          has_extension(extensions, "EGL_MESA_configless_context"))) {
      FRONTEND_ERROR("no EGL config matches\n");
      return false;
    }
    egl.config = EGL_NO_CONFIG_KHR;  // off screen into a framebuffer object
  }

  egl.context = eglCreateContext(egl.display, egl.config, EGL_NO_CONTEXT, kContextAttributes);
  if (egl.context == EGL_NO_CONTEXT) {
    FRONTEND_ERROR("eglCreateContext failed (0x%x)\n", eglGetError());
    return false;
  }
  // Sets platform->window, which create_surface needs on the next line.
  egl.ops->create_window(egl.platform, desc.width, desc.height);
  egl.surface = create_surface(egl, desc.width, desc.height);
  // A missing surface is an error only when there was a config to make one from.
  if (egl.surface == EGL_NO_SURFACE && egl.config != EGL_NO_CONFIG_KHR) {
    FRONTEND_ERROR("no EGL surface to draw into (0x%x)\n", eglGetError());
    return false;
  }
  if (eglMakeCurrent(egl.display, egl.surface, egl.surface, egl.context) != EGL_TRUE) {
    FRONTEND_ERROR("eglMakeCurrent failed (0x%x)\n", eglGetError());
    return false;
  }
  // GL calls need a current context, so the framebuffer object can only be made after
  // eglMakeCurrent. It must also exist before choose_read_source, which tests for it.
  if (egl.config == EGL_NO_CONFIG_KHR && !create_framebuffer(egl, desc.width, desc.height)) {
    return false;
  }
  choose_read_source(egl);
  keep_driver_loaded();
  return true;
}

}  // namespace

void ama_egl_set_test_options(const AmaEglTestOptions& options) {
  g_force_configless.store(options.force_configless);
  g_force_copy.store(options.force_copy);
}

// Only allocates: no EGL call is made until ama_egl_connect. The platform belongs to the object
// and is deleted through ops->release.
AmaEgl* ama_egl_create() {
  auto* egl = new AmaEgl;
  egl->ops = &kPlatformOps;
  egl->platform = new AmaNativePlatform;
  return egl;
}

// Frees memory only and does not tear EGL down, so a connected object goes through
// ama_egl_disconnect first. Null is accepted.
void ama_egl_destroy(AmaEgl* egl) {
  if (egl == nullptr) return;
  egl->ops->release(egl->platform);
  delete egl;
}

bool ama_egl_connect(AmaEgl& egl) {
  if (connect_steps(egl)) return true;
  release_egl(egl);
  return false;
}

AmaFollow ama_egl_follow_window(AmaEgl& egl) {
  const AmaNativeWindowDesc now = ama_registered_native_window();
  AmaNativeWindowDesc& desc = egl.platform->desc;
  // Compares window, display, width and height against the copy in the platform, which is updated
  // below whenever a change is followed.
  if (now.window == desc.window && now.display == desc.display && now.width == desc.width &&
      now.height == desc.height) {
    return AmaFollow::kSame;
  }
  // The context and config belong to one display, and an off-screen target has a fixed size. So a
  // headless change from 640x480 to 800x600 also ends here, as does a new size that is not
  // positive.
  if (!now.is_x11() || now.display != desc.display || !desc.is_x11() || now.width <= 0 ||
      now.height <= 0) {
    return AmaFollow::kReconnect;
  }
  if (now.window == desc.window) {
    // Resized: the window surface follows the window by itself; the viewport and the
    // read-back copy follow the registered size.
    desc.width = now.width;
    desc.height = now.height;
    if (egl.read_source == AmaReadSource::kCopy) {
      egl.shown.assign(static_cast<size_t>(now.width) * static_cast<size_t>(now.height) * 4, 0);
    }
    return AmaFollow::kFollowed;
  }
  FRONTEND_LOG(KSLINK_LOG_LEVEL_INFO, "drawing moves to the new window 0x%lx (%dx%d)\n",
               static_cast<unsigned long>(now.window), now.width, now.height);
  // A surface that is still current is only marked for destruction, so it is released from the
  // thread first. The context itself is kept, and with it the caller's program and textures.
  eglMakeCurrent(egl.display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  if (egl.surface != EGL_NO_SURFACE) eglDestroySurface(egl.display, egl.surface);
  egl.surface = EGL_NO_SURFACE;
  egl.ops->destroy_window(egl.platform);
  // Must come between the two window operations, since create_window copies the window id out of
  // desc.
  desc = now;
  egl.ops->create_window(egl.platform, now.width, now.height);
  egl.surface = create_surface(egl, now.width, now.height);
  if (egl.surface == EGL_NO_SURFACE) {
    FRONTEND_ERROR("no EGL surface on the new window 0x%lx (0x%x): nothing is drawn\n",
                   static_cast<unsigned long>(now.window), eglGetError());
    return AmaFollow::kFailed;
  }
  if (!ama_egl_make_current(egl)) return AmaFollow::kFailed;
  // The new surface has its own swap behaviour, so the choice is made again and a copy buffer gets
  // the new size.
  choose_read_source(egl);
  return AmaFollow::kFollowed;
}

bool ama_egl_make_current(AmaEgl& egl) {
  if (eglMakeCurrent(egl.display, egl.surface, egl.surface, egl.context) != EGL_TRUE) {
    return false;
  }
  // A configless context has no surface behind it, so drawing has to be directed to the
  // framebuffer object.
  if (egl.framebuffer != 0) glBindFramebuffer(GL_FRAMEBUFFER, egl.framebuffer);
  return true;
}

void ama_egl_release_current(AmaEgl& egl) {
  eglMakeCurrent(egl.display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
}

void ama_egl_swap(AmaEgl& egl) {
  switch (egl.read_source) {
    case AmaReadSource::kFramebuffer:
      // There is no surface to swap; the flush hands the queued commands to the driver and the
      // picture stays in the framebuffer object.
      glFlush();
      return;
    case AmaReadSource::kCopy: {
      const AmaNativeWindowDesc& desc = egl.platform->desc;
      glPixelStorei(GL_PACK_ALIGNMENT, 4);
      // Has to run before the swap, after which the back buffer's contents are undefined.
      glReadPixels(0, 0, desc.width, desc.height, GL_RGBA, GL_UNSIGNED_BYTE, egl.shown.data());
      break;
    }
    case AmaReadSource::kSurface:
      break;
  }
  eglSwapBuffers(egl.display, egl.surface);
}

void ama_egl_read_pixels(AmaEgl& egl, int x, int y, int width, int height, uint8_t* out) {
  if (egl.read_source != AmaReadSource::kCopy) {
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glReadPixels(x, y, width, height, GL_RGBA, GL_UNSIGNED_BYTE, out);
    return;
  }
  // From the copy; pixels outside the window are left as they were.
  const AmaNativeWindowDesc& desc = egl.platform->desc;
  // Clips the columns to the window, in 64 bits so that x + width cannot overflow. With a window
  // 100 wide, x = -10 and width = 50, x0 is 0 and x1 is 40: each row copies 40 pixels and starts
  // 10 pixels into the output row. An empty range skips the loop.
  const int64_t x0 = std::max<int64_t>(x, 0);
  const int64_t x1 = std::min<int64_t>(static_cast<int64_t>(x) + width, desc.width);
  for (int row = 0; row < height && x0 < x1; ++row) {
    const int64_t wy = static_cast<int64_t>(y) + row;
    if (wy < 0 || wy >= desc.height) continue;
    std::memcpy(out + (static_cast<size_t>(row) * width + static_cast<size_t>(x0 - x)) * 4,
                egl.shown.data() + (static_cast<size_t>(wy) * desc.width + x0) * 4,
                static_cast<size_t>(x1 - x0) * 4);
  }
}

// Expects the context to be current, because the GL objects are deleted through it before it is
// released.
int ama_egl_disconnect(AmaEgl& egl) {
  if (egl.framebuffer != 0) {
    glDeleteFramebuffers(1, &egl.framebuffer);
    glDeleteRenderbuffers(1, &egl.colour_buffer);
  }
  eglMakeCurrent(egl.display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  if (egl.surface != EGL_NO_SURFACE) eglDestroySurface(egl.display, egl.surface);
  egl.surface = EGL_NO_SURFACE;
  // A nonzero result returns with the context and display still in place, so ama_egl_connected
  // stays true. The operations in kPlatformOps return 0.
  if (egl.ops->destroy_window(egl.platform) != 0) {
    std::fprintf(stderr, "destory_native_window failed\n");
    return -1;
  }
  eglDestroyContext(egl.display, egl.context);
  // Cleared, like the surface above, so that release_egl does not destroy it a second time.
  egl.context = EGL_NO_CONTEXT;
  release_egl(egl);
  // Comes after release_egl, so that EGL has let go of the native display before it is closed.
  if (egl.ops->disconnect_display(egl.platform) != 0) {
    std::fprintf(stderr, "disconnect native display failed\n");
    return -1;
  }
  return 0;
}
