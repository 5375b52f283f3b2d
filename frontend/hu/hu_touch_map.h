// Turning a point of the mirror window into the phone's screen coordinates, and the table
// of fingers touching the window. Pure: no link state is read here.
#pragma once

#include <array>

namespace hu {

// What the mapping needs to know of the window, the phone's screen and the video.
struct TouchGeometry {
  int screen_width = 0, screen_height = 0;  // the phone's screen, as the video reports it
  int view_width = 800, view_height = 480;  // the mirror window
  int orientation = 0;                      // 0, 90, 180, 270 (as the video reports it)
  int direction = 0;                        // 0 portrait, 1 landscape
  bool stretch = false;                     // the picture fills the whole window
  bool capture_video = false;               // the last video message was capture video
};

// Maps window point (x, y) (y from the top) to the phone's coordinates: true with *out_x,
// *out_y, false when the point lies outside the picture or the orientation is unknown.
// With capture video the result is the window point itself.
bool map_window_point(const TouchGeometry& g, int x, int y, int* out_x, int* out_y);

// Ten entries of (x, y, finger id); a free entry holds -1 everywhere.
class FingerTable {
 public:
  static constexpr int kEntries = 10;
  FingerTable() { clear(); }
  // Records the finger's position in its own entry, else in the first free one; false
  // when all ten are taken by other fingers.
  bool record(int finger, int x, int y);
  // The finger's last recorded position; false when it has no entry.
  bool last_position(int finger, int* x, int* y) const;
  void release(int finger);
  void clear();

 private:
  struct Entry {
    int x, y, finger;
  };
  std::array<Entry, kEntries> entries_{};
};

}  // namespace hu
