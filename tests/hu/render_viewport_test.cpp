/*
 * Checks how content is fitted into a window, using a table of sizes with the exact rectangle
 * expected for each. One test passes every row to ama_fit_viewport and compares position and size
 * field by field, so a failure shows which number is off. The rows are independent of each other,
 * and no renderer is needed.
 */
#include <gtest/gtest.h>

#include "frontend/hu/ama_video_render.h"

namespace {

struct FitCase {
  const char* name;
  int content_width, content_height, direction, stretch, window_width, window_height;
  AmaViewport expected;
};

// Direction 0 takes the smaller content side as the width, 1 the larger, and other values keep the
// given order. For 1920x1080 in 800x480, the height is 800 * 1080 / 1920 = 450 and y is (480 -
// 450) / 2 = 15.
const FitCase kFitCases[] = {
    {"portrait keeps ratio", 1080, 1920, 0, 0, 800, 480, {265, 0, 270, 480}},
    {"portrait given landscape-wise", 1920, 1080, 0, 0, 800, 480, {265, 0, 270, 480}},
    {"portrait stretched", 1080, 1920, 0, 1, 800, 480, {0, 0, 800, 480}},
    {"landscape keeps ratio", 1920, 1080, 1, 0, 800, 480, {0, 15, 800, 450}},
    {"landscape given portrait-wise", 1080, 1920, 1, 0, 800, 480, {0, 15, 800, 450}},
    {"landscape stretched", 1920, 1080, 1, 1, 800, 480, {0, 0, 800, 480}},
    {"equal ratio fills", 400, 240, 1, 0, 800, 480, {0, 0, 800, 480}},
    {"other direction keeps order, narrower", 480, 800, 2, 0, 800, 480, {256, 0, 288, 480}},
    {"other direction keeps order, wider", 800, 240, 7, 0, 800, 480, {0, 120, 800, 240}},
    // 480 * (1080 / 2400) = 216 exactly; 800 / (2400 / 1080) = 360.00003 rounds down.
    {"tall phone portrait", 1080, 2400, 0, 0, 800, 480, {292, 0, 216, 480}},
    {"tall phone landscape", 2400, 1080, 1, 0, 800, 480, {0, 60, 800, 360}},
    // 600 * 0.5625 = 337.5 rounds up to 338; (1025 - 338) / 2 = 343.5 cuts to 343.
    {"odd difference halves down", 1080, 1920, 0, 0, 1025, 600, {343, 0, 338, 600}},
    {"no content draws no picture", 0, 1920, 0, 0, 800, 480, {400, 0, 0, 480}},
};

TEST(RenderViewport, FitsTheTable) {
  for (const FitCase& c : kFitCases) {
    SCOPED_TRACE(c.name);
    const AmaViewport v = ama_fit_viewport(c.content_width, c.content_height, c.direction,
                                           c.stretch, c.window_width, c.window_height);
    EXPECT_EQ(v.x, c.expected.x);
    EXPECT_EQ(v.y, c.expected.y);
    EXPECT_EQ(v.width, c.expected.width);
    EXPECT_EQ(v.height, c.expected.height);
  }
}

}  // namespace
