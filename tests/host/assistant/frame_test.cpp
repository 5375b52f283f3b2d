// Assistant frames: the known bytes, reading either case, hostile lengths, and a stream cut
// into every chunk size.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/assistant/assistant_frame.h"

namespace host {
namespace {

TEST(FrameTest, KnownFrames) {
  EXPECT_EQ(crc16_xmodem("123456789"), 0x31C3);
  EXPECT_EQ(build_frame("ASSISTANT", "CONNECT_FAILURE"),
            "A6A6000000003009ASSISTANT0fCONNECT_FAILURE0009c2");
  // One field: 24 + m + c + 8 + the field's length.
  const std::string field = R"({"D":0,"T":"s","V":"abc"})";
  const std::string one = build_frame("QIVMAIN", "LINK_SUCCESS", std::vector<std::string>{field});
  EXPECT_EQ(one.size(), 24u + 7 + 12 + 8 + 25);
  uint32_t total = 0;
  ASSERT_TRUE(read_hex(std::string_view(one).substr(6), 8, &total));
  EXPECT_EQ(total, one.size());
  FrameView view;
  ASSERT_TRUE(parse_frame(one, true, &view));
  EXPECT_EQ(view.module, "QIVMAIN");
  EXPECT_EQ(view.command, "LINK_SUCCESS");
  ASSERT_EQ(view.fields.size(), 1u);
  EXPECT_EQ(view.fields[0], field);
}

TEST(FrameTest, ReadsEitherCase) {
  // The second example writes its command length in upper case.
  const std::string upper = "A6A6000000002b09ASSISTANT0ADISCONNECT002fe8";
  FrameView view;
  ASSERT_TRUE(parse_frame(upper, true, &view));
  EXPECT_EQ(view.module, "ASSISTANT");
  EXPECT_EQ(view.command, "DISCONNECT");
  EXPECT_TRUE(view.fields.empty());
  EXPECT_TRUE(parse_frame("a6a6000000002B09ASSISTANT0aDISCONNECT002fe8", true, &view));
  EXPECT_EQ(build_frame("ASSISTANT", "DISCONNECT").substr(0, 39),
            "A6A6000000002b09ASSISTANT0aDISCONNECT00");
}

TEST(FrameTest, PrefixBounds) {
  struct Case {
    const char* bytes;
    PrefixStatus status;
  } cases[] = {
      {"A6A6", PrefixStatus::kNeedMore},
      {"a6", PrefixStatus::kNeedMore},
      {"", PrefixStatus::kNeedMore},
      {"B6A6000000003009", PrefixStatus::kNoStart},
      {"A6A600000000000000", PrefixStatus::kBadTotal},  // 0
      {"A6A6000000000d00", PrefixStatus::kBadTotal},    // 13, below the prefix
      {"A6A60000000017", PrefixStatus::kBadTotal},      // 23, below the smallest frame
      {"A6A60000000018", PrefixStatus::kOk},            // 24
      {"A6A600ffffffff", PrefixStatus::kBadTotal},      // far above the maximum
      {"A6A60000000401", PrefixStatus::kBadTotal},      // the maximum + 1
      {"A6A60000000400", PrefixStatus::kOk},            // the maximum
      {"A6A6000000g018", PrefixStatus::kBadTotal},      // not hex
  };
  for (const Case& c : cases) {
    size_t total = 0;
    EXPECT_EQ(read_prefix(c.bytes, 1024, &total), c.status) << c.bytes;
  }
}

TEST(FrameTest, LengthsPastTheTotalAreRefused) {
  const std::string good = build_frame("M", "C", std::vector<std::string>{"xy"});
  ASSERT_EQ(good, "A6A6000000002401M01C0100000002xy" + good.substr(32));
  // Each mutation keeps the total right and breaks one inner length.
  struct Case {
    size_t at;
    const char* digits;
  } cases[] = {{14, "ff"},       {17, "ff"},       {20, "02"}, {20, "ff"},
               {22, "00000003"}, {22, "ffffffff"}, {14, "zz"}, {20, "0g"}};
  for (const Case& c : cases) {
    std::string bad = good;
    bad.replace(c.at, std::strlen(c.digits), c.digits);
    FrameView view;
    EXPECT_FALSE(parse_frame(bad, true, &view)) << bad;
  }
  FrameView view;
  EXPECT_TRUE(parse_frame(good, true, &view));
  EXPECT_FALSE(parse_frame(good.substr(0, good.size() - 1), true, &view));  // short of the total
  EXPECT_FALSE(parse_frame(good + "x", true, &view));                       // longer
  // Names and field counts that the format cannot carry are not built.
  EXPECT_EQ(build_frame(std::string(256, 'm'), "C"), "");
  EXPECT_EQ(build_frame(std::string(255, 'm'), "C").size(), 24u + 255 + 1);
}

// The same stream, with bytes before, between and after the frames, cut into every chunk
// size: the same frames come out.
TEST(FrameTest, AssemblerIsIndependentOfChunking) {
  const std::vector<std::string> frames = {
      build_frame("A", "ONE"),
      build_frame("android_navi_mx", "TWO", std::vector<std::string>{"{}"}),
      build_frame("ASSISTANT", "THREE", std::vector<std::string>{std::string(3000, 'x'), "y"})};
  const std::string stream = "noise" + frames[0] + "A6" + "zz" + frames[1] + frames[2] + "A6a";
  for (size_t chunk = 1; chunk <= stream.size(); chunk += (chunk < 64 ? 1 : 97)) {
    FrameAssembler assembler(1 << 20);
    std::vector<std::string> out;
    for (size_t at = 0; at < stream.size(); at += chunk) {
      assembler.feed(std::string_view(stream).substr(at, chunk));
      std::string frame;
      while (assembler.next(&frame)) out.push_back(frame);
      EXPECT_LE(assembler.buffered(), 4096u + chunk);
    }
    EXPECT_EQ(out, frames) << "chunk " << chunk;
    EXPECT_FALSE(assembler.error());
    EXPECT_EQ(assembler.dropped_bytes(), 9u) << "chunk " << chunk;
    EXPECT_EQ(assembler.buffered(), 3u);
  }
}

TEST(FrameTest, AssemblerStopsAtABadTotal) {
  FrameAssembler assembler(1024);
  assembler.feed(build_frame("A", "B") + "A6A600ffffffff" + std::string(100, 'x'));
  std::string frame;
  EXPECT_TRUE(assembler.next(&frame));
  EXPECT_FALSE(assembler.next(&frame));
  EXPECT_TRUE(assembler.error());
  EXPECT_EQ(assembler.bad_total(), 0xffffffffu);
  EXPECT_EQ(assembler.buffered(), 0u);
}

}  // namespace
}  // namespace host
