// Viewport fitting, the mapping of window points to the phone's screen, and the finger
// table.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "frontend/hu/hu_touch_map.h"
#include "frontend/hu/viewport_fit.h"

namespace {

using Point = std::pair<int, int>;

std::optional<Point> map(const hu::TouchGeometry& g, int x, int y) {
  int out_x = -12345, out_y = -12345;
  if (!hu::map_window_point(g, x, y, &out_x, &out_y)) return std::nullopt;
  return Point{out_x, out_y};
}

std::string str(const hu::Viewport& v) {
  return std::to_string(v.x) + "," + std::to_string(v.y) + " " + std::to_string(v.width) + "x" +
         std::to_string(v.height);
}

TEST(HuViewport, FitsContentIntoTheWindow) {
  struct Case {
    int cw, ch, direction;
    bool stretch;
    int ww, wh;
    hu::Viewport want;
  } cases[] = {
      {1080, 1920, 0, false, 800, 480, {265, 0, 270, 480}},  // narrower: bars left and right
      {1080, 1920, 0, true, 800, 480, {0, 0, 800, 480}},     // stretched
      {1920, 1080, 1, false, 800, 480, {0, 15, 800, 450}},   // wider: bars above and below
      {1080, 1920, 1, false, 800, 480, {0, 15, 800, 450}},   // ordered by direction
      {1920, 1080, 0, false, 800, 480, {265, 0, 270, 480}},
      {1920, 1080, 2, false, 800, 480, {0, 15, 800, 450}},  // other directions keep (a, b)
      {1080, 1920, 2, false, 800, 480, {265, 0, 270, 480}},
      {1200, 720, 1, false, 800, 480, {0, 0, 800, 480}},  // exactly the window's ratio
      {720, 1200, 0, false, 800, 480, {256, 0, 288, 480}},
      {1080, 2400, 0, false, 1280, 720, {478, 0, 324, 720}},  // 20:9 in 16:9
      {1000, 1000, 1, false, 801, 480, {160, 0, 480, 480}},   // odd spare pixel: halved down
      {0, 0, 0, false, 800, 480, {0, 0, 800, 480}},           // no video yet: whole window
      {1080, 1920, 0, false, 0, 480, {0, 0, 0, 0}},           // window without area
  };
  for (const Case& c : cases) {
    const hu::Viewport got = hu::fit_viewport(c.cw, c.ch, c.direction, c.stretch, c.ww, c.wh);
    EXPECT_EQ(str(got), str(c.want)) << c.cw << "x" << c.ch << " direction " << c.direction
                                     << " stretch " << c.stretch << " in " << c.ww << "x" << c.wh;
  }
}

TEST(HuTouchMap, KnownPoints) {
  hu::TouchGeometry portrait;
  portrait.screen_width = 1080;
  portrait.screen_height = 1920;
  EXPECT_EQ(map(portrait, 400, 240), (Point{540, 960}));

  hu::TouchGeometry landscape90;
  landscape90.screen_width = 1920;
  landscape90.screen_height = 1080;
  landscape90.direction = 1;
  landscape90.orientation = 90;
  EXPECT_EQ(map(landscape90, 0, 15), (Point{1080, 0}));  // the picture's top-left corner
}

// Every orientation, direction, phone shape and stretch: the picture's corners land on the
// phone's corners as the orientation turns them, and a pixel beyond any edge maps nowhere.
TEST(HuTouchMap, CornersAndEdgesOverAllGeometries) {
  struct Phone {
    int width, height;
  } phones[] = {{1080, 1920}, {1920, 1080}, {720, 1200}, {1200, 720}};
  // Where the picture's top-left, top-right and bottom-right corners land on the phone,
  // written with 0, w and h: the phone screen's width and height as the picture shows it.
  struct Turn {
    int orientation;
    const char* corners[3];
  } turns[] = {
      {0, {"0 0", "w 0", "w h"}},
      {90, {"h 0", "h w", "0 w"}},
      {180, {"w h", "0 h", "0 0"}},
      {270, {"0 w", "0 0", "h 0"}},
  };
  for (const Phone& phone : phones) {
    for (int direction : {0, 1, 2}) {
      for (bool stretch : {false, true}) {
        for (const Turn& turn : turns) {
          hu::TouchGeometry g;
          g.screen_width = phone.width;
          g.screen_height = phone.height;
          g.direction = direction;
          g.stretch = stretch;
          g.orientation = turn.orientation;
          const int small = std::min(phone.width, phone.height);
          const int large = std::max(phone.width, phone.height);
          const auto [sw, sh] = direction == 0   ? Point{small, large}
                                : direction == 1 ? Point{large, small}
                                                 : Point{phone.width, phone.height};
          const hu::Viewport v = hu::fit_viewport(sw, sh, 2, stretch, 800, 480);
          const int left = v.x, top = v.y, right = v.x + v.width, bottom = v.y + v.height;
          SCOPED_TRACE(std::to_string(phone.width) + "x" + std::to_string(phone.height) +
                       " direction " + std::to_string(direction) + " stretch " +
                       std::to_string(stretch) + " orientation " +
                       std::to_string(turn.orientation) + " viewport " + str(v));
          auto value = [&](char c) { return c == 'w' ? sw : c == 'h' ? sh : 0; };
          auto corner = [&](const char* xy) { return Point{value(xy[0]), value(xy[2])}; };
          EXPECT_EQ(map(g, left, top), corner(turn.corners[0]));
          EXPECT_EQ(map(g, right, top), corner(turn.corners[1]));
          EXPECT_EQ(map(g, right, bottom), corner(turn.corners[2]));
          EXPECT_EQ(map(g, left - 1, top), std::nullopt);
          EXPECT_EQ(map(g, right + 1, bottom), std::nullopt);
          EXPECT_EQ(map(g, left, top - 1), std::nullopt);
          EXPECT_EQ(map(g, right, bottom + 1), std::nullopt);
        }
      }
    }
  }
}

TEST(HuTouchMap, NoResultWithoutAPictureOrAKnownOrientation) {
  hu::TouchGeometry g;
  g.screen_width = 1080;
  g.screen_height = 1920;
  g.orientation = 45;
  EXPECT_EQ(map(g, 400, 240), std::nullopt);

  g.orientation = 0;
  g.screen_width = g.screen_height = 0;  // no video information yet
  EXPECT_EQ(map(g, 400, 240), std::nullopt);
  g.stretch = true;
  EXPECT_EQ(map(g, 400, 240), std::nullopt);

  g.screen_width = 1080;
  g.screen_height = 1920;
  g.view_width = g.view_height = 0;  // window size not known
  EXPECT_EQ(map(g, 0, 0), std::nullopt);
}

TEST(HuTouchMap, CaptureVideoGivesTheWindowPointInsideThePicture) {
  hu::TouchGeometry g;
  g.screen_width = 1080;
  g.screen_height = 1920;
  g.orientation = 90;
  g.capture_video = true;
  EXPECT_EQ(map(g, 400, 240), (Point{400, 240}));
  EXPECT_EQ(map(g, 265, 480), (Point{265, 480}));
  EXPECT_EQ(map(g, 264, 240), std::nullopt);  // left of the picture
}

TEST(HuFingerTable, RecordsUpToTenFingersAndReusesFreedEntries) {
  hu::FingerTable table;
  for (int finger = 0; finger < hu::FingerTable::kEntries; ++finger) {
    EXPECT_TRUE(table.record(finger, finger * 10, finger * 20));
  }
  EXPECT_FALSE(table.record(10, 1, 1));  // full
  int x = 0, y = 0;
  EXPECT_FALSE(table.last_position(10, &x, &y));

  EXPECT_TRUE(table.record(3, 300, 301));  // a known finger keeps its own entry when full
  ASSERT_TRUE(table.last_position(3, &x, &y));
  EXPECT_EQ((Point{x, y}), (Point{300, 301}));

  table.release(3);
  EXPECT_FALSE(table.last_position(3, &x, &y));
  EXPECT_TRUE(table.record(10, 7, 8));  // the freed entry takes a new finger
  ASSERT_TRUE(table.last_position(10, &x, &y));
  EXPECT_EQ((Point{x, y}), (Point{7, 8}));
  ASSERT_TRUE(table.last_position(9, &x, &y));
  EXPECT_EQ((Point{x, y}), (Point{90, 180}));

  table.release(10);
  EXPECT_TRUE(table.record(11, 5, 5));
  EXPECT_FALSE(table.record(12, 5, 5));  // one free entry, taken only once

  table.clear();
  EXPECT_FALSE(table.last_position(0, &x, &y));
}

TEST(HuFingerTable, FreeMarkIsNotAFinger) {
  hu::FingerTable table;
  int x = 0, y = 0;
  EXPECT_FALSE(table.last_position(-1, &x, &y));  // free entries hold -1
  EXPECT_FALSE(table.record(-1, 1, 1));
  table.release(-1);
  for (int finger = 0; finger < hu::FingerTable::kEntries; ++finger) {
    EXPECT_TRUE(table.record(finger, 0, 0));
  }
}

}  // namespace
