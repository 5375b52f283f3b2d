// Video: the frame-buffer group's slot rules, the screen geometry, and frames from the
// simulated phone through the presenter to the frame callback.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>

#include "libkslink/buffer.h"
#include "libkslink/ks_link_video.h"
#include "link_fixture.h"

namespace linktest {
namespace {

using kslink::FrameBuffers;
using States = std::array<uint32_t, FrameBuffers::kSlots>;

int write_frame(FrameBuffers& fb, uint8_t mark, int result = 0) {
  return fb.write(4, [mark, result](uint8_t* data, uint32_t n) {
    std::memset(data, mark, n);
    return result;
  });
}

// Takes the next frame and gives it back; the frame's mark, or -1 when there was none.
int present(FrameBuffers& fb) {
  uint8_t* data = nullptr;
  uint32_t length = 0;
  const int index = fb.take(&data, &length);
  const int mark = index >= 0 ? data[0] : -1;
  fb.release(index);
  return mark;
}

TEST(FrameBuffers, SlotChoiceAndOverwriteOrder) {
  FrameBuffers fb;
  EXPECT_EQ(present(fb), -1);  // no slots yet
  ASSERT_TRUE(fb.init(4));
  // Fresh slots carry equal numbers: the highest index is filled first.
  ASSERT_EQ(write_frame(fb, 1), 0);
  EXPECT_EQ(fb.states(), (States{0, 0, 2}));
  uint8_t* data = nullptr;
  uint32_t length = 0;
  ASSERT_EQ(fb.take(&data, &length), 2);
  EXPECT_EQ(data[0], 1);
  EXPECT_EQ(length, 4u);
  // Two frames while one is drawn, then a third: it overwrites the oldest ready frame.
  ASSERT_EQ(write_frame(fb, 2), 0);
  ASSERT_EQ(write_frame(fb, 3), 0);
  EXPECT_EQ(fb.states(), (States{2, 2, 3}));
  ASSERT_EQ(write_frame(fb, 4), 0);
  EXPECT_EQ(fb.states(), (States{2, 2, 3}));
  fb.release(2);
  EXPECT_EQ(present(fb), 3);
  EXPECT_EQ(present(fb), 4);
  // Nothing new: the last frame is presented again.
  EXPECT_EQ(present(fb), 4);
  // A failed read leaves no ready slot; a payload larger than a slot is refused unread.
  EXPECT_EQ(write_frame(fb, 5, usb::kErrorNoDevice), usb::kErrorNoDevice);
  EXPECT_EQ(fb.states(), (States{0, 0, 0}));
  bool read = false;
  EXPECT_EQ(fb.write(5, [&read](uint8_t*, uint32_t) { return read = true, 0; }), -1);
  EXPECT_FALSE(read);
  EXPECT_EQ(present(fb), 4);
  // Black frames in every slot.
  fb.clear();
  EXPECT_EQ(fb.states(), (States{2, 2, 2}));
  EXPECT_EQ(present(fb), 0);
  fb.free_all();
  EXPECT_FALSE(fb.allocated());
}

// A read that fails after part of the payload arrived leaves its slot cut: it is never
// presented, and the frame shown before stays. In a fresh group the first frame's number
// equals the fresh slots' numbers, so the writer used to take the slot just presented.
TEST(FrameBuffers, CutFrameIsNeverPresented) {
  FrameBuffers fb;
  ASSERT_TRUE(fb.init(4));
  ASSERT_EQ(write_frame(fb, 1), 0);
  EXPECT_EQ(present(fb), 1);
  EXPECT_EQ(write_frame(fb, 9, usb::kErrorTimeout), usb::kErrorTimeout);
  EXPECT_EQ(present(fb), 1);
  EXPECT_EQ(present(fb), 1);
  // With the other slots ready the writer takes the presented one; cut, it is skipped.
  ASSERT_EQ(write_frame(fb, 2), 0);
  ASSERT_EQ(write_frame(fb, 3), 0);
  EXPECT_EQ(write_frame(fb, 9, usb::kErrorTimeout), usb::kErrorTimeout);
  EXPECT_EQ(present(fb), 2);
  EXPECT_EQ(present(fb), 3);
  EXPECT_EQ(present(fb), 3);
}

// A slot carries the size of its frame; slots that fit a new frame size are kept.
TEST(FrameBuffers, SlotsFittingTheFrameAreKeptAndCarryTheirSize) {
  using kslink::FrameInfo;
  FrameBuffers fb;
  ASSERT_TRUE(fb.fit(128, {8, 4, 1}));
  ASSERT_EQ(fb.write(64, [](uint8_t* d, uint32_t n) { return std::memset(d, 5, n), 0; }, {8, 4, 1}),
            0);
  ASSERT_TRUE(fb.fit(16, {2, 2, 1}));
  EXPECT_EQ(fb.capacity(), 128u);
  uint8_t* data = nullptr;
  uint32_t length = 0;
  FrameInfo info;
  int index = fb.take(&data, &length, &info);
  ASSERT_GE(index, 0);
  EXPECT_EQ(info, (FrameInfo{8, 4, 1}));
  EXPECT_EQ(length, 64u);
  EXPECT_EQ(data[63], 5);
  fb.release(index);
  // A larger frame allocates anew: black frames of its size until it arrives.
  ASSERT_TRUE(fb.fit(256, {16, 4, 2}));
  index = fb.take(&data, &length, &info);
  ASSERT_GE(index, 0);
  EXPECT_EQ(info, (FrameInfo{16, 4, 2}));
  EXPECT_EQ(length, 256u);
  fb.release(index);
}

struct GeometryCase {
  uint32_t orientation, width, height;
  int capture_mode;
  uint32_t want_width, want_height, want_reported;
};

TEST(VideoGeometry, NormalisedToTheOrientationAndFoldedInCaptureModes1And2) {
  const GeometryCase cases[] = {
      {90, 1080, 1920, 0, 1920, 1080, 90},  {0, 1920, 1080, 0, 1080, 1920, 0},
      {270, 1080, 1920, 2, 1920, 1080, 90}, {270, 1080, 1920, 0, 1920, 1080, 270},
      {180, 1920, 1080, 1, 1080, 1920, 0},  {180, 1920, 1080, 3, 1080, 1920, 180},
      {90, 1920, 1080, 1, 1920, 1080, 90},  {45, 1920, 1080, 2, 1920, 1080, 45},
  };
  for (const GeometryCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.orientation << " " << c.width << "x" << c.height
                                      << " mode " << c.capture_mode);
    kslink::ScreenGeometry g;
    g.orientation = c.orientation;
    g.screen_width = c.width;
    g.screen_height = c.height;
    g = kslink::normalise_geometry(g);
    EXPECT_EQ(g.screen_width, c.want_width);
    EXPECT_EQ(g.screen_height, c.want_height);
    EXPECT_EQ(kslink::reported_orientation(c.orientation, c.capture_mode), c.want_reported);
  }
}

// Frames the frame callback saw, guarded by mutex.
struct Frames {
  struct Frame {
    int width, height, format;
    std::vector<uint8_t> bytes;
  };
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Frame> seen;
  std::vector<int> lock_states;
};

Frames& frames() {
  static Frames f;
  return f;
}

void on_frame(int x, int y, int width, int height, int format, void* data, int length) {
  EXPECT_EQ(x, 0);
  EXPECT_EQ(y, 0);
  const auto* bytes = static_cast<const uint8_t*>(data);
  std::lock_guard<std::mutex> lock(frames().mutex);
  frames().seen.push_back({width, height, format, {bytes, bytes + length}});
  frames().changed.notify_all();
}

void on_lock(int state) {
  std::lock_guard<std::mutex> lock(frames().mutex);
  frames().lock_states.push_back(state);
  frames().changed.notify_all();
}

class VideoTest : public LinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    {
      std::lock_guard<std::mutex> lock(frames().mutex);
      frames().seen.clear();
      frames().lock_states.clear();
    }
    kl_set_frame_callback(on_frame);
    kl_set_screen_lock_cbk(on_lock);
  }
  void TearDown() override {
    LinkTest::TearDown();
    EXPECT_EQ(kslink::session().live_threads(), 0);
    kl_set_frame_callback(nullptr);
    kl_set_screen_lock_cbk(nullptr);
  }

  // Connects and starts mirroring the way the app does in capture mode 2: its request to
  // start mirroring, then its answer that screen capture is supported. The test sends
  // that answer and the frames itself; the app's own video stays off.
  phonesim::Phone& mirror() {
    phonesim::Phone& phone = add_phone();
    phone.set_answer(16, phonesim::Answer::kNone);
    connect(phone);
    EXPECT_EQ(phone.send_block(control_block(2, 13, 5)), 0);
    EXPECT_EQ(phone.send_block(control_block(1, 16, 0, 1)), 0);
    EXPECT_TRUE(recorder().wait([] {
      for (auto& s : recorder().statuses) {
        if (s == std::make_pair(int{KSLINK_MIRROR_STATUS_ENABLE}, 4)) return true;
      }
      return false;
    })) << log_text();
    return phone;
  }

  template <typename Pred>
  bool wait_frames(Pred pred) {
    std::unique_lock<std::mutex> lock(frames().mutex);
    return frames().changed.wait_for(lock, std::chrono::seconds(10),
                                     [&] { return pred(frames()); });
  }
  static bool last_is(const Frames& f, uint8_t byte) {
    return !f.seen.empty() && !f.seen.back().bytes.empty() &&
           std::all_of(f.seen.back().bytes.begin(), f.seen.back().bytes.end(),
                       [byte](uint8_t b) { return b == byte; });
  }
  void send_video(phonesim::Phone& phone, const VideoFields& f, const std::vector<uint8_t>& payload,
                  uint32_t total = 0) {
    ASSERT_EQ(phone.device()->send(phonesim::kAccessoryEndpointIn, video_message(f, payload, total),
                                   2000),
              0);
  }
};

TEST_F(VideoTest, FramesReachTheCallbackWithTheirGeometry) {
  phonesim::Phone& phone = mirror();
  // The screen description the head unit sent for mirroring in capture mode 2.
  EXPECT_TRUE(eventually([&] {
    for (const auto& b : phone.received_other_blocks()) {
      if (get_be32(&b[4]) == 1 && get_be32(&b[28]) == 16) return true;
    }
    return false;
  }));
  const auto payload = pattern_bytes(64, 7);
  VideoFields f;  // 8 x 4 RGB565, screen 1080 x 1920
  f.orientation = 90;
  send_video(phone, f, payload);
  ASSERT_TRUE(wait_frames([&](Frames& fr) {
    return !fr.seen.empty() && fr.seen.back().bytes == payload;
  })) << log_text();
  {
    std::lock_guard<std::mutex> lock(frames().mutex);
    EXPECT_EQ(frames().seen.back().width, 8);
    EXPECT_EQ(frames().seen.back().height, 4);
    EXPECT_EQ(frames().seen.back().format, 565);
  }
  uint32_t fw = 0, fh = 0, sw = 0, sh = 0, orientation = 0, direction = 9;
  kl_get_video_info(&fw, &fh, &sw, &sh, &orientation, &direction);
  EXPECT_EQ(std::vector<uint32_t>({fw, fh, sw, sh, orientation, direction}),
            std::vector<uint32_t>({8, 4, 1920, 1080, 90, 0}));

  // Same frame size (turned, at 270): the group is not allocated again; the orientation
  // is reported folded (capture mode 2).
  f.orientation = 270;
  f.frame_width = 4;
  f.frame_height = 8;
  const auto turned = pattern_bytes(64, 9);
  send_video(phone, f, turned);
  ASSERT_TRUE(wait_frames([&](Frames& fr) { return fr.seen.back().bytes == turned; }));
  kl_get_video_info(nullptr, nullptr, nullptr, nullptr, &orientation, nullptr);
  EXPECT_EQ(orientation, 90u);
  EXPECT_EQ(log_count("frame buffers allocated"), 1);
  // With nothing new the same frame is drawn again.
  size_t drawn = 0;
  {
    std::lock_guard<std::mutex> lock(frames().mutex);
    drawn = frames().seen.size();
  }
  ASSERT_TRUE(wait_frames(
      [&](Frames& fr) { return fr.seen.size() >= drawn + 2 && fr.seen.back().bytes == turned; }));
  // Another frame size allocates anew.
  f.frame_width = 16;
  send_video(phone, f, pattern_bytes(256, 3));
  ASSERT_TRUE(wait_frames([&](Frames& fr) { return fr.seen.back().bytes.size() == 256; }));
  EXPECT_EQ(log_count("frame buffers allocated"), 2);
  EXPECT_EQ(kl_is_running(), 1);
}

// While the phone's screen is locked, or the head unit paused the stream, every video
// message gives a black frame and its payload is not read (the header search skips it);
// afterwards pictures come again.
struct BlankCase {
  const char* name;
  std::function<void(phonesim::Phone&)> blank, unblank;
};

void PrintTo(const BlankCase& c, std::ostream* os) { *os << c.name; }

class BlankVideoTest : public VideoTest, public ::testing::WithParamInterface<BlankCase> {};

TEST_P(BlankVideoTest, BlackFramesAndPayloadUnread) {
  phonesim::Phone& phone = mirror();
  VideoFields f;
  send_video(phone, f, std::vector<uint8_t>(64, 0xAB));
  ASSERT_TRUE(wait_frames([](Frames& fr) { return last_is(fr, 0xAB); })) << log_text();
  GetParam().blank(phone);
  ASSERT_TRUE(wait_frames([](Frames& fr) { return last_is(fr, 0); }));
  send_video(phone, f, std::vector<uint8_t>(64, 0xCD));
  const auto marker = pattern_bytes(10, 1);
  ASSERT_EQ(phone.send_app_data(marker), 0);
  ASSERT_TRUE(recorder().wait([] { return !recorder().app_data.empty(); })) << log_text();
  GetParam().unblank(phone);
  send_video(phone, f, std::vector<uint8_t>(64, 0xEF));
  ASSERT_TRUE(wait_frames([](Frames& fr) { return last_is(fr, 0xEF); })) << log_text();
  std::lock_guard<std::mutex> lock(frames().mutex);
  for (const auto& frame : frames().seen) EXPECT_NE(frame.bytes[0], 0xCD);
  EXPECT_EQ(log_count("frame: KSLINK_ERROR_CODE_MSG_ERROR_HEADER"), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BlankVideoTest,
    ::testing::Values(BlankCase{"LockedScreen",
                                [](phonesim::Phone& p) {
                                  ASSERT_EQ(p.send_block(control_block(2, 4, 1)), 0);
                                  // The screen-lock callback got the state.
                                  ASSERT_TRUE(eventually([] {
                                    std::lock_guard<std::mutex> lock(frames().mutex);
                                    return frames().lock_states == std::vector<int>{1};
                                  }));
                                  EXPECT_EQ(kl_get_screen_lock_state(), 1);
                                },
                                [](phonesim::Phone& p) {
                                  ASSERT_EQ(p.send_block(control_block(2, 4, 2)), 0);
                                }},
                      BlankCase{"PausedStream",
                                [](phonesim::Phone& p) {
                                  kl_pause_for_upgrade(7);
                                  // The play status and the upgrade answer went to the phone.
                                  ASSERT_TRUE(eventually([&p] {
                                    for (const auto& b : p.received_control_blocks()) {
                                      if (get_be32(&b[68]) == 13 && get_be32(&b[192]) == 7)
                                        return true;
                                    }
                                    return false;
                                  }));
                                },
                                [](phonesim::Phone&) { kl_resume_after_upgrade(); }}),
    [](const auto& info) { return std::string(info.param.name); });

// A payload larger than the slots is never written into them: it is left unread, the
// link stays up and the previous frame stays on screen.
TEST_F(VideoTest, OversizedPayloadIsLeftUnread) {
  phonesim::Phone& phone = mirror();
  VideoFields f;  // slots of 8 x 4 x 4 = 128 bytes
  send_video(phone, f, std::vector<uint8_t>(64, 0x11));
  ASSERT_TRUE(wait_frames([](Frames& fr) { return last_is(fr, 0x11); }));
  send_video(phone, f, std::vector<uint8_t>(1024, 0x22));
  const auto marker = pattern_bytes(10, 1);
  ASSERT_EQ(phone.send_app_data(marker), 0);
  ASSERT_TRUE(recorder().wait([] { return !recorder().app_data.empty(); })) << log_text();
  EXPECT_EQ(log_count("larger than the frame buffer"), 1);
  EXPECT_EQ(kl_is_running(), 1);
  std::lock_guard<std::mutex> lock(frames().mutex);
  EXPECT_TRUE(last_is(frames(), 0x11));
}

// Frames the checking callback saw, and those whose size exceeded the bytes handed over.
std::atomic<int> g_checked{0}, g_oversized{0};

void on_frame_checking_size(int, int, int width, int height, int, void* data, int length) {
  ++g_checked;
  if (data == nullptr || int64_t{width} * height * 2 > length) ++g_oversized;
}

// A phone that changes its frame size back and forth: the callback never gets a size
// larger than the frame's bytes (it used to, right after each change of size), and the
// slots are allocated once, for the larger size.
TEST_F(VideoTest, ChangingFrameSizesNeverOutgrowTheSlot) {
  constexpr int kChanges = 120;
  kslink::session().video.set_period_ms(1);
  phonesim::Phone& phone = mirror();
  g_checked = 0;
  g_oversized = 0;
  kl_set_frame_callback(on_frame_checking_size);
  kslink::FrameBuffers& buffers = kslink::session().video.buffers;
  const uint64_t written = buffers.frames_written();
  VideoFields big, small;
  big.frame_width = big.frame_height = 256;
  small.frame_width = small.frame_height = 16;
  const std::vector<uint8_t> big_payload(256 * 256 * 2, 0x11), small_payload(16 * 16 * 2, 0x22);
  for (int i = 0; i < kChanges; ++i) {
    const bool is_big = i % 2 == 0;
    send_video(phone, is_big ? big : small, is_big ? big_payload : small_payload);
  }
  ASSERT_TRUE(buffers.wait_written(written + kChanges, 10000)) << log_text();
  ASSERT_TRUE(eventually([] { return g_checked.load() > kChanges; }));
  kl_set_frame_callback(on_frame);
  EXPECT_EQ(g_oversized.load(), 0) << "of " << g_checked.load();
  EXPECT_EQ(log_count("frame buffers allocated"), 1);
}

// A video message whose frame size is refused leaves the size the frame callback gets
// alone: the slots still hold frames of the last accepted size.
TEST_F(VideoTest, RefusedFrameSizeNeverReachesTheCallback) {
  struct Refused {
    uint32_t width, height;
  };
  const Refused cases[] = {{0, 0}, {9000, 4}, {4, 5000}};
  kslink::session().video.set_period_ms(5);
  phonesim::Phone& phone = mirror();
  VideoFields good;  // 8 x 4
  send_video(phone, good, std::vector<uint8_t>(64, 0x11));
  ASSERT_TRUE(wait_frames([](Frames& fr) { return last_is(fr, 0x11); }));
  size_t markers = 0;
  for (const Refused& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
    VideoFields bad = good;
    bad.frame_width = c.width;
    bad.frame_height = c.height;
    send_video(phone, bad, std::vector<uint8_t>(64, 0x22));
    // The app data behind it is read once the refused message was handled.
    ASSERT_EQ(phone.send_app_data(pattern_bytes(10, 1)), 0);
    ++markers;
    ASSERT_TRUE(recorder().wait([&] { return recorder().app_data.size() == markers; }));
    size_t drawn = 0;
    {
      std::lock_guard<std::mutex> lock(frames().mutex);
      drawn = frames().seen.size();
    }
    ASSERT_TRUE(wait_frames([&](Frames& fr) { return fr.seen.size() >= drawn + 2; }));
    std::lock_guard<std::mutex> lock(frames().mutex);
    EXPECT_EQ(frames().seen.back().width, 8);
    EXPECT_EQ(frames().seen.back().height, 4);
    EXPECT_TRUE(last_is(frames(), 0x11));
  }
}

void on_frame_calling_controls(int x, int y, int width, int height, int format, void* data,
                               int length) {
  kl_pause_for_upgrade(0);
  kl_resume_after_upgrade();
  kl_aoa_stop();
  kl_link_shutdown();
  on_frame(x, y, width, height, format, data, length);
}

// The frame callback runs with the frame buffers locked: calls that would clear them or
// stop the presenter are refused there instead of waiting for themselves.
TEST_F(VideoTest, ControlCallsInsideTheFrameCallbackAreRefused) {
  phonesim::Phone& phone = mirror();
  kl_set_frame_callback(on_frame_calling_controls);
  send_video(phone, VideoFields{}, std::vector<uint8_t>(64, 0x11));
  ASSERT_TRUE(wait_frames([](Frames& fr) { return fr.seen.size() >= 2 && last_is(fr, 0x11); }))
      << log_text();
  kl_set_frame_callback(on_frame);
  EXPECT_EQ(kl_is_running(), 1);
  for (const char* call :
       {"kl_pause_for_upgrade", "kl_resume_after_upgrade", "kl_aoa_stop", "kl_link_shutdown"}) {
    EXPECT_GE(log_count(std::string(call) + ": refused inside the frame callback"), 1) << call;
  }
}

// With present_on_arrival the presenter wakes for a new frame at once, however long its
// period.
TEST_F(VideoTest, PresentOnArrivalWakesThePresenter) {
  std::ofstream(conf_) << "[app_hu]\npresent_on_arrival=1\n";
  kslink::session().video.set_period_ms(60000);
  phonesim::Phone& phone = mirror();
  VideoFields f;
  send_video(phone, f, std::vector<uint8_t>(64, 0x33));
  ASSERT_TRUE(wait_frames([](Frames& fr) { return last_is(fr, 0x33); })) << log_text();
  send_video(phone, f, std::vector<uint8_t>(64, 0x44));
  ASSERT_TRUE(wait_frames([](Frames& fr) { return last_is(fr, 0x44); })) << log_text();
}

}  // namespace
}  // namespace linktest

namespace linktest {
namespace {

// Suspended, the presenter still takes and gives back frames but calls nobody; resumed,
// it draws the newest frame.
TEST_F(VideoTest, SuspendedVideoReachesNoCallback) {
  kslink::session().video.set_period_ms(5);
  phonesim::Phone& phone = mirror();
  VideoFields f;
  send_video(phone, f, std::vector<uint8_t>(64, 0x11));
  ASSERT_TRUE(wait_frames([](Frames& fr) { return last_is(fr, 0x11); }));
  kl_set_video_suspend(1);
  size_t drawn;
  {
    std::lock_guard<std::mutex> lock(frames().mutex);
    drawn = frames().seen.size();
  }
  kslink::FrameBuffers& buffers = kslink::session().video.buffers;
  const uint64_t written = buffers.frames_written();
  send_video(phone, f, std::vector<uint8_t>(64, 0x22));
  ASSERT_TRUE(buffers.wait_written(written + 1, 10000));
  // Taken by the presenter and given back: no slot is ready any more.
  ASSERT_TRUE(eventually([&] {
    const auto states = buffers.states();
    return std::count(states.begin(), states.end(), kslink::FrameBuffers::kReady) == 0;
  }));
  {
    std::lock_guard<std::mutex> lock(frames().mutex);
    // At most the one call that had begun before the suspension.
    EXPECT_LE(frames().seen.size(), drawn + 1);
    EXPECT_TRUE(last_is(frames(), 0x11));
  }
  kl_set_video_suspend(0);
  ASSERT_TRUE(wait_frames([](Frames& fr) { return last_is(fr, 0x22); }));
}

}  // namespace
}  // namespace linktest
