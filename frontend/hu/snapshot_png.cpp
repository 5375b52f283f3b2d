// PNG snapshots with libpng, written atomically (temporary file, then rename).
#include "frontend/hu/snapshot_png.h"

#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "frontend/frontend_log.h"
#include "frontend/hu/ama_video_render.h"

namespace {

// libpng's own limit on a side; the pixels must also fit in memory we were handed.
constexpr int kMaxSide = 1000000;

// libpng reports errors by longjmp to the setjmp below; this function has no objects with
// destructors between the two.
bool write_rows(FILE* file, int width, int height, const uint8_t* rgba_bottom_up) {
  // With no handlers given libpng uses its own, which print the message and longjmp.
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  // setjmp is reached only once info exists. A later libpng error returns here a second time with
  // a non-zero value, and both structures are freed; png and info do not change after setjmp, so
  // their values still hold.
  if (info == nullptr || setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
               PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  const size_t stride = static_cast<size_t>(width) * 4;
  // The buffer's last row is the picture's top, so rows go out from the end: height 3 writes rows
  // 2, 1, 0. The offset is computed in size_t, as 999999 rows of 4000000 bytes would overflow an
  // int.
  for (int y = height - 1; y >= 0; --y) {
    png_write_row(png, rgba_bottom_up + static_cast<size_t>(y) * stride);
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

bool failed(std::string* why, const std::string& text) {
  if (why != nullptr) *why = text;
  return false;
}

}  // namespace

bool write_png_rgba(const std::string& path, int width, int height, const uint8_t* rgba_bottom_up,
                    std::string* why) {
  if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide ||
      rgba_bottom_up == nullptr || path.empty()) {
    FRONTEND_ERROR("snapshot %s: no picture to write (%dx%d)\n", path.c_str(), width, height);
    return failed(why, "no picture to write");
  }
  std::string temporary = path + ".XXXXXX";
  // mkstemp writes the chosen name over the X's in place, so temporary names the real file from
  // here on. It lies in path's directory, which keeps the rename within one file system.
  const int fd = mkstemp(temporary.data());
  if (fd < 0) {
    // Saved at once, because logging may change errno.
    const int error = errno;
    FRONTEND_ERROR("snapshot %s: cannot create a file beside it: %s\n", path.c_str(),
                   std::strerror(error));
    return failed(why, std::string("cannot create a file beside it: ") + std::strerror(error));
  }
  FILE* file = fdopen(fd, "wb");
  if (file == nullptr) {
    const int error = errno;
    // A failed fdopen has not taken over the descriptor, so it is closed by hand; after a success
    // fclose does it.
    close(fd);
    unlink(temporary.c_str());
    FRONTEND_ERROR("snapshot %s: %s\n", path.c_str(), std::strerror(error));
    return failed(why, std::strerror(error));
  }
  // A picture is shared like any other output file, not owner-only like mkstemp makes it.
  fchmod(fd, 0644);
  bool ok = write_rows(file, width, height, rgba_bottom_up);
  // Each call stands before "&& ok", so it runs even after a failure and the file still gets
  // closed. fflush must precede fsync, which only sees what has left the stdio buffer.
  ok = std::fflush(file) == 0 && ok;
  ok = fsync(fd) == 0 && ok;
  ok = std::fclose(file) == 0 && ok;
  if (ok && std::rename(temporary.c_str(), path.c_str()) == 0) return true;
  const int error = errno;
  FRONTEND_ERROR("snapshot %s: writing failed: %s\n", path.c_str(), std::strerror(error));
  unlink(temporary.c_str());
  return failed(why, std::string("writing failed: ") + std::strerror(error));
}

bool snapshot_window_png(AmaVideoRender* render, int width, int height, const std::string& path,
                         std::string* why) {
  // Checked before the multiplication below: a negative side cast to size_t would ask for an
  // enormous buffer. 1920x1080 needs 8294400 bytes.
  if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide) {
    FRONTEND_ERROR("snapshot %s: no window of %dx%d\n", path.c_str(), width, height);
    return failed(why, "no window to read");
  }
  std::vector<uint8_t> rgba(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
  if (ama_video_render_read_back(render, 0, 0, width, height, rgba.data()) != 0) {
    FRONTEND_ERROR("snapshot %s: the renderer is not connected\n", path.c_str());
    return failed(why, "the renderer is not connected");
  }
  return write_png_rgba(path, width, height, rgba.data(), why);
}
