// The OpenGL ES 2.0 back end: one program that turns a textured quad by a multiple of 90
// degrees, a picture texture updated in place while its format and size stay, and an
// overlay texture blended over the picture in a viewport of its own.
#include <GLES2/gl2.h>

#include <cstdio>
#include <cstdlib>

#include "frontend/frontend_log.h"
#include "frontend/hu/ama_video_render_backend.h"
#include "frontend/hu/ama_video_render_egl.h"

const char kAmaVertexShaderSource[] =
    "uniform mat4 matrix;\n"
    "uniform float a_degree;\n"
    "uniform float a_scalex;\n"
    "uniform float a_scaley;\n"
    "attribute vec4 a_position;\n"
    "attribute vec2 a_texCoord;\n"
    "varying   vec2 v_texCoord;\n"
    "mat4 rotation = mat4(  0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, "
    "0.0, 0.0, 1.0 );\n"
    "mat4 scale = mat4(  1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, "
    "0.0, 1.0 );\n"
    "void main(void)\n"
    "{\n"
    "    float radian = radians(a_degree); \n"
    "    rotation[0][0] = cos(radian); \n"
    "    rotation[0][1] = -sin(radian); \n"
    "    rotation[1][0] = sin(radian); \n"
    "    rotation[1][1] = cos(radian) ; \n"
    "    scale[0][0] = a_scalex; \n"
    "    scale[1][1] = a_scaley ; \n"
    "    gl_Position =scale *  rotation * a_position;\n"
    "    v_texCoord  = a_texCoord;\n"
    "}\n";

const char kAmaFragmentShaderSource[] =
    "precision mediump float;\n"
    "varying vec2       v_texCoord;\n"
    "uniform sampler2D  s_texture;\n"
    "void main()\n"
    "{\n"
    "    gl_FragColor = texture2D( s_texture, v_texCoord );\n"
    "}\n";

namespace {

// The quad as a strip: the first row of an uploaded image at the top of the viewport.
const GLfloat kPositions[4][3] = {
    {-1.0f, 1.0f, 1.0f},
    {1.0f, 1.0f, 1.0f},
    {-1.0f, -1.0f, 1.0f},
    {1.0f, -1.0f, 1.0f},
};
const GLfloat kTexCoords[4][2] = {
    {0.0f, 0.0f},
    {1.0f, 0.0f},
    {0.0f, 1.0f},
    {1.0f, 1.0f},
};

struct GlFormat {
  GLenum format;  // also the internal format
  GLenum type;
  int bytes_per_pixel;
};
// Format codes 1 to 3; null for any other.
const GlFormat* gl_format(int code) {
  static const GlFormat kFormats[] = {
      {GL_RGB, GL_UNSIGNED_BYTE, 3},         // 1: RGB888
      {GL_RGBA, GL_UNSIGNED_BYTE, 4},        // 2: RGBA8888
      {GL_RGB, GL_UNSIGNED_SHORT_5_6_5, 2},  // 3: RGB565
  };
  return code >= 1 && code <= 3 ? &kFormats[code - 1] : nullptr;
}

// What a texture was last specified with.
struct TextureCache {
  int format = 0, width = 0, height = 0;
  const void* data = nullptr;
};

struct GlesBackend {
  AmaEgl* egl = nullptr;
  AmaRenderCounters* counters = nullptr;
  GLuint fragment_shader = 0, vertex_shader = 0, program = 0;
  GLint position = -1, tex_coord = -1;            // attributes, looked up per draw
  GLint degree = -1, scale_x = -1, scale_y = -1;  // uniforms
  GLuint textures[2] = {0, 0};                    // picture, overlay
  TextureCache picture, overlay;
  bool gl_ready = false;  // program and textures exist in the EGL context
};

GLuint compile_shader(GLenum type, const char* source) {
  GLuint shader = glCreateShader(type);
  if (shader == 0) {
    std::fprintf(stderr, "Assertion failed: shader != 0\n");
    std::abort();
  }
  glShaderSource(shader, 1, &source, nullptr);
  glCompileShader(shader);
  GLint compiled = GL_FALSE;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &compiled);
  if (compiled == GL_FALSE) {
    char log[1000];
    GLsizei length = 0;
    glGetShaderInfoLog(shader, sizeof(log), &length, log);
    std::fprintf(stderr, "Error: compiling %s: %*s\n",
                 type == GL_VERTEX_SHADER ? "vertex" : "fragment", length, log);
    std::exit(1);
  }
  return shader;
}

void build_program(GlesBackend& b) {
  b.fragment_shader = compile_shader(GL_FRAGMENT_SHADER, kAmaFragmentShaderSource);
  b.vertex_shader = compile_shader(GL_VERTEX_SHADER, kAmaVertexShaderSource);
  b.program = glCreateProgram();
  glAttachShader(b.program, b.fragment_shader);
  glAttachShader(b.program, b.vertex_shader);
  glLinkProgram(b.program);
  GLint linked = GL_FALSE;
  glGetProgramiv(b.program, GL_LINK_STATUS, &linked);
  if (linked == GL_FALSE) {
    char log[1000];
    GLsizei length = 0;
    glGetProgramInfoLog(b.program, sizeof(log), &length, log);
    std::fprintf(stderr, "Error: linking:\n%*s\n", length, log);
    std::exit(1);
  }
  b.degree = glGetUniformLocation(b.program, "a_degree");
  b.scale_x = glGetUniformLocation(b.program, "a_scalex");
  b.scale_y = glGetUniformLocation(b.program, "a_scaley");
}

void make_textures(GlesBackend& b) {
  glGenTextures(2, b.textures);
  for (GLuint texture : b.textures) {
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  }
}

// Uploads an image straight from the caller's memory into the bound texture: in place while
// format and size stay, specified anew otherwise; nothing for a format code outside the table.
enum class Upload { kNone, kSpecified, kUpdated };
Upload upload(TextureCache& cache, int format, int width, int height, const void* data) {
  const GlFormat* f = gl_format(format);
  cache.data = data;
  if (f == nullptr) return Upload::kNone;
  // Rows are tightly packed: 4-byte alignment only where the row length allows it.
  const int64_t row = static_cast<int64_t>(width) * f->bytes_per_pixel;
  glPixelStorei(GL_UNPACK_ALIGNMENT, row % 4 == 0 ? 4 : row % 2 == 0 ? 2 : 1);
  if (format == cache.format && width == cache.width && height == cache.height) {
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, f->format, f->type, data);
    return Upload::kUpdated;
  }
  cache.format = format;
  cache.width = width;
  cache.height = height;
  glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(f->format), width, height, 0, f->format,
               f->type, data);
  return Upload::kSpecified;
}

int gles_connect(void* backend, int mode) {
  auto& b = *static_cast<GlesBackend*>(backend);
  // A back end whose context was only released (mode 1) takes it again instead of
  // setting up a second surface on the same window.
  if (mode == 1 || b.gl_ready) return ama_egl_make_current(*b.egl) ? 0 : -1;
  if (!ama_egl_connect(*b.egl)) return -1;
  build_program(b);
  glUseProgram(b.program);
  glEnable(GL_BLEND);
  glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
  make_textures(b);
  b.gl_ready = true;
  return 0;
}

int gles_disconnect(void* backend, int mode);

int gles_draw(void* backend, const AmaDrawArgs& a) {
  auto& b = *static_cast<GlesBackend*>(backend);
  // The mirror window may have been resized, or ended and come again, since the connect.
  if (b.gl_ready) {
    switch (ama_egl_follow_window(*b.egl)) {
      case AmaFollow::kSame:
      case AmaFollow::kFollowed:
        break;
      case AmaFollow::kReconnect:
        gles_disconnect(backend, 0);
        if (gles_connect(backend, 0) != 0) return 0;
        break;
      case AmaFollow::kFailed:
        return 0;
    }
  }
  // Without our context nothing is drawn and nothing is reported. The GL calls must not run
  // then: another renderer's context may be current on this thread, and they would draw
  // into it and re-specify its textures.
  if (!ama_egl_make_current(*b.egl)) return 0;
  b.picture.data = a.data;
  b.overlay.data = a.overlay_data;

  const AmaNativeWindowDesc& window = b.egl->platform->desc;
  const AmaViewport vp = ama_fit_viewport(a.content_width, a.content_height, a.direction, a.stretch,
                                          window.width, window.height);
  glViewport(vp.x, vp.y, vp.width, vp.height);
  glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);

  glUseProgram(b.program);
  b.position = glGetAttribLocation(b.program, "a_position");
  b.tex_coord = glGetAttribLocation(b.program, "a_texCoord");
  glVertexAttribPointer(b.position, 3, GL_FLOAT, GL_FALSE, 3 * sizeof(GLfloat), kPositions[0]);
  glVertexAttribPointer(b.tex_coord, 2, GL_FLOAT, GL_FALSE, 2 * sizeof(GLfloat), kTexCoords[0]);
  glEnableVertexAttribArray(b.position);
  glEnableVertexAttribArray(b.tex_coord);
  glUniform1f(b.degree, static_cast<float>(a.degrees));
  glUniform1f(b.scale_x, 1.0f);
  glUniform1f(b.scale_y, 1.0f);

  glBindTexture(GL_TEXTURE_2D, b.textures[0]);
  switch (upload(b.picture, a.format, a.width, a.height, a.data)) {
    case Upload::kSpecified:
      ++b.counters->picture_specified;
      break;
    case Upload::kUpdated:
      ++b.counters->picture_updated;
      break;
    case Upload::kNone:
      break;
  }
  glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);

  if (a.overlay_data != nullptr) {
    glViewport(a.overlay_x, a.overlay_y, a.overlay_view_width, a.overlay_view_height);
    glUniform1f(b.degree, 0.0f);
    glBindTexture(GL_TEXTURE_2D, b.textures[1]);
    upload(b.overlay, a.overlay_format, a.overlay_width, a.overlay_height, a.overlay_data);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    ++b.counters->overlay_drawn;
  }

  glDisableVertexAttribArray(b.position);
  glDisableVertexAttribArray(b.tex_coord);
  ama_egl_swap(*b.egl);
  return 0;
}

int gles_disconnect(void* backend, int mode) {
  auto& b = *static_cast<GlesBackend*>(backend);
  if (mode == 1) {
    ama_egl_release_current(*b.egl);
    return 0;
  }
  if (b.gl_ready) {
    ama_egl_make_current(*b.egl);
    glDeleteTextures(2, b.textures);
    glDetachShader(b.program, b.fragment_shader);
    glDetachShader(b.program, b.vertex_shader);
    glDeleteProgram(b.program);
  }
  b.gl_ready = false;
  const int result = ama_egl_connected(*b.egl) ? ama_egl_disconnect(*b.egl) : 0;
  // The next upload of either image specifies its texture anew.
  b.picture.width = b.picture.height = 0;
  b.overlay.width = b.overlay.height = 0;
  return result;
}

void gles_destroy(void* backend) {
  auto* b = static_cast<GlesBackend*>(backend);
  ama_egl_destroy(b->egl);
  delete b;
}

int gles_read_back(void* backend, int x, int y, int width, int height, uint8_t* out) {
  auto& b = *static_cast<GlesBackend*>(backend);
  if (!b.gl_ready || width <= 0 || height <= 0) return -1;
  if (!ama_egl_make_current(*b.egl)) return -1;
  ama_egl_read_pixels(*b.egl, x, y, width, height, out);
  return 0;
}

}  // namespace

const AmaRenderBackendOps kAmaGlesBackendOps = {gles_connect, gles_draw, gles_disconnect,
                                                gles_destroy, gles_read_back};

void* ama_gles_backend_create(AmaRenderCounters* counters) {
  auto* b = new GlesBackend;
  b->egl = ama_egl_create();
  b->counters = counters;
  return b;
}
