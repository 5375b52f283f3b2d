// The companion app's own assistant frame codec and typed values: bytes in, result out.
#include "phonesim/assistant_frame.h"

#include <gtest/gtest.h>

#include "phonesim/assistant_typed.h"
#include "tests/phonesim/assistant_host_side.h"

namespace phonesim_test {
namespace {

using phonesim::assistant::encode_frame;
using phonesim::assistant::Frame;
using phonesim::assistant::FrameStream;
using phonesim::assistant::parse_frame;
using Status = phonesim::assistant::ParseResult::Status;

TEST(AssistantFrameTest, KnownFrames) {
  // 0x31C3 is the standard check value of CRC-16/XMODEM for these nine digits.
  EXPECT_EQ(phonesim::assistant::crc16_xmodem("123456789"), 0x31C3);
  // Both encoders are held to the same fixed text, so the later tests can build their input with
  // frame() without leaning on the codec they check.
  EXPECT_EQ(frame("ASSISTANT", "CONNECT_FAILURE"), kConnectFailureFrame);  // the tests' encoder
  EXPECT_EQ(encode_frame("ASSISTANT", "CONNECT_FAILURE"), std::string(kConnectFailureFrame));
  struct Case {
    std::string_view text, command;
  } cases[] = {{kConnectFailureFrame, "CONNECT_FAILURE"}, {kDisconnectFrame, "DISCONNECT"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = parse_frame(bytes_of(c.text));
    ASSERT_EQ(r.status, Status::kFrame);
    EXPECT_EQ(r.consumed, c.text.size());
    EXPECT_EQ(r.frame.module, "ASSISTANT");
    EXPECT_EQ(r.frame.command, c.command);
    EXPECT_TRUE(r.frame.fields.empty());
    EXPECT_TRUE(r.frame.checksum_ok);
    EXPECT_EQ(r.frame.bytes, c.text);
  }
}

TEST(AssistantFrameTest, FieldsCountInTheTotal) {
  const std::string field = "{\"D\":0,\"T\":\"s\",\"V\":\"abc\"}";
  const std::string fields[] = {field, phonesim::assistant::typed_int(-7)};
  const std::optional<std::string> text = encode_frame("MOD", "COMMAND", fields);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, frame("MOD", "COMMAND", {field, "{\"D\":0,\"T\":\"i\",\"V\":-7}"}));
  // 24 characters are fixed: 6 at the start, 8 for the total, 2 each for module length, command
  // length and field count, and 4 for the checksum. Each field adds 8 length digits and its text,
  // which is 22 characters for the -7.
  EXPECT_EQ(text->size(), 24u + 3 + 7 + (8 + field.size()) + (8 + 22));
  const auto r = parse_frame(bytes_of(*text));
  ASSERT_EQ(r.status, Status::kFrame);
  EXPECT_EQ(r.frame.fields, std::vector<std::string>(std::begin(fields), std::end(fields)));
  // Lengths that do not fit their digits are not encoded.
  EXPECT_FALSE(encode_frame(std::string(256, 'M'), "C"));
  // Two hex digits hold at most 255; 256 would need a third. The same goes for the field count in
  // the next check.
  EXPECT_FALSE(encode_frame("M", std::string(256, 'C')));
  EXPECT_FALSE(encode_frame("M", "C", std::vector<std::string>(256)));
  // 4 MiB would fit in eight hex digits; this field is refused because the frame around it goes
  // over the 4 MiB bound.
  EXPECT_FALSE(encode_frame("M", "C", std::vector<std::string>{std::string(4u << 20, 'x')}));
}

// One frame's text with its total, a length or the checksum overwritten.
std::string with(std::string text, size_t offset, std::string_view replacement) {
  // Replaces as many characters as it inserts, so the offsets of all other parts stay valid. The
  // checksum is not recalculated.
  return text.replace(offset, replacement.size(), replacement);
}

TEST(AssistantFrameTest, HostileAndShortInput) {
  // The total is at 6, the module length at 14, the command length at 19, the field count at 24
  // and the first field's length at 26. The rows below overwrite these places, so another module
  // or command length here would shift them.
  const std::string good = frame("MOD", "CMD", {typed_s("x")});  // module at 16, command at 21
  struct Case {
    const char* name;
    std::string text;
    Status status;
    // Shows how far a reader may step on. With a usable total a malformed frame is consumed whole;
    // an incomplete one or a bad total consumes nothing.
    size_t consumed;
  } cases[] = {
      {"lower-case start", with(good, 0, "a6a6"), Status::kFrame, good.size()},
      {"start only", "A6", Status::kNeedMore, 0},
      {"prefix cut", good.substr(0, 13), Status::kNeedMore, 0},
      {"one byte short", good.substr(0, good.size() - 1), Status::kNeedMore, 0},
      {"no start", with(good, 0, "B6A6"), Status::kNoFrame, 0},
      {"total 0", with(good, 6, "00000000"), Status::kNoFrame, 0},
      {"total 13", with(good, 6, "0000000d"), Status::kNoFrame, 0},
      {"total 0xffffffff", with(good, 6, "ffffffff"), Status::kNoFrame, 0},
      {"total above the bound", with(good, 6, "00400001"), Status::kNoFrame, 0},
      {"total not hex", with(good, 6, "0000003g"), Status::kNoFrame, 0},
      {"module past the total", with(good, 14, "ff"), Status::kMalformed, good.size()},
      {"command past the total", with(good, 19, "ff"), Status::kMalformed, good.size()},
      {"field past the total", with(good, 26, "000000ff"), Status::kMalformed, good.size()},
      {"more fields than held", with(good, 24, "02"), Status::kMalformed, good.size()},
      {"bytes left before the checksum", with(good, 24, "00"), Status::kMalformed, good.size()},
      {"count not hex", with(good, 24, "0x"), Status::kMalformed, good.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = parse_frame(bytes_of(c.text));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.consumed, c.consumed);
  }
  // A wrong checksum is read, not enforced.
  const auto r = parse_frame(bytes_of(with(good, good.size() - 4, "0000")));
  // The last four characters are the checksum. The frame still comes back, and checksum_ok leaves
  // the decision to the caller.
  ASSERT_EQ(r.status, Status::kFrame);
  EXPECT_FALSE(r.frame.checksum_ok);
}

// The same stream of frames cut into chunks of every size joins into the same frames.
TEST(AssistantFrameTest, StreamJoinsEveryCut) {
  const std::vector<std::string> frames = {
      frame("QIVMAIN", "BTADDRESS"), std::string(kDisconnectFrame),
      frame("android_navi_mx", "ROUTE", {typed_s(std::string(300, 'r')), typed_s("")})};
  std::string stream;
  for (const std::string& f : frames) stream += f;
  for (size_t chunk = 1; chunk <= stream.size(); ++chunk) {
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    // Each chunk size starts with a new joiner, so nothing held from an earlier round can help or
    // disturb this one.
    FrameStream joiner;
    std::vector<std::string> got;
    // substr shortens the last chunk by itself when fewer than `chunk` bytes remain.
    for (size_t at = 0; at < stream.size(); at += chunk) {
      for (const Frame& f : joiner.feed(bytes_of(std::string_view(stream).substr(at, chunk)))) {
        got.push_back(f.bytes);
      }
    }
    ASSERT_EQ(got, frames);
    // Matching frames alone would not show leftover bytes; idle() and the drop count confirm that
    // the stream was used up exactly.
    EXPECT_TRUE(joiner.idle());
    EXPECT_EQ(joiner.dropped(), 0u);
  }
}

// What is no frame is dropped up to the end of what is held; the next frame is read again.
TEST(AssistantFrameTest, StreamDropsWhatIsNoFrame) {
  const std::string a = frame("A", "ONE"), b = frame("B", "TWO");
  struct Case {
    const char* name;
    std::string feed;
    // `dropped` counts occasions, not bytes: the three bytes "xyz" give 1. A malformed frame with
    // a usable total is stepped over, so the b behind it is still read; with the total ffffffff
    // there is no known end, and the b behind it is lost too.
    size_t frames, dropped;
  } cases[] = {
      {"bytes after a frame", a + "xyz", 1, 1},
      {"malformed frame between two", a + with(b, 14, "ff") + b, 2, 1},
      {"untrusted total", with(a, 6, "ffffffff") + b, 0, 1},
      {"declared 4 MiB + 1", "A6A600" + hex((4u << 20) + 1, 8), 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameStream joiner;
    EXPECT_EQ(joiner.feed(bytes_of(c.feed)).size(), c.frames);
    EXPECT_EQ(joiner.dropped(), c.dropped);
    // Nothing may stay held after a drop, or the b fed next would be joined to old bytes and not
    // be read as a frame.
    EXPECT_TRUE(joiner.idle());
    const auto next = joiner.feed(bytes_of(b));
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].command, "TWO");
  }
}

TEST(AssistantTypedTest, WritesAndReads) {
  using namespace phonesim::assistant;
  EXPECT_EQ(typed_int(1), "{\"D\":0,\"T\":\"i\",\"V\":1}");
  EXPECT_EQ(typed_string("ASSISTANT"), typed_s("ASSISTANT"));
  // A quote, a backslash and a newline need escaping in JSON, so the round trip checks writer and
  // reader together.
  EXPECT_EQ(read_typed_string(typed_string("a\"b\\c\n")), "a\"b\\c\n");
  EXPECT_EQ(read_typed_int(typed_int(INT32_MIN)), INT32_MIN);
  // A tuple has D 1, one "s" in T for each value, and typed strings in V. The last value is itself
  // JSON text, so typed_string must escape its quotes, and reading must give it back as plain text
  // without parsing it further.
  const std::string huinfo = "{\"D\":1,\"T\":\"(sssss)\",\"V\":[" + typed_s("1.0") + "," +
                             typed_s("001") + "," + typed_s("233") + "," + typed_s("101") + "," +
                             typed_string("{\"huid\":\"BT@x\"}") + "]}";
  EXPECT_EQ(read_typed_strings(huinfo),
            (std::vector<std::string>{"1.0", "001", "233", "101", "{\"huid\":\"BT@x\"}"}));

  // Beyond the texts that are no object, the rows break one rule each: the type, D being 0, a
  // missing V, text after the object, an extra key, and the case of the keys.
  const char* not_strings[] = {
      "",
      "abc",
      "{\"D\":0,\"T\":\"i\",\"V\":1}",
      "{\"D\":1,\"T\":\"s\",\"V\":\"x\"}",
      "{\"D\":0,\"T\":\"s\"}",
      "{\"D\":0,\"T\":\"s\",\"V\":\"x\"} tail",
      "{\"D\":0,\"T\":\"s\",\"V\":\"x\",\"W\":1}",
      "{\"d\":0,\"t\":\"s\",\"v\":\"x\"}",
  };
  for (const char* text : not_strings) EXPECT_FALSE(read_typed_string(text)) << text;
  // A fraction, one more than INT32_MAX, and a number in quotes: none may be rounded, wrapped or
  // converted.
  const char* not_ints[] = {"{\"D\":0,\"T\":\"i\",\"V\":1.5}",
                            "{\"D\":0,\"T\":\"i\",\"V\":2147483648}",
                            "{\"D\":0,\"T\":\"i\",\"V\":\"1\"}"};
  for (const char* text : not_ints) EXPECT_FALSE(read_typed_int(text)) << text;
  // A single "(s)" is refused even though its one value matches; the others have fewer values than
  // T names, a member that is no string, and D 0 instead of 1.
  const std::string not_tuples[] = {
      "{\"D\":1,\"T\":\"(s)\",\"V\":[" + typed_s("a") + "]}",
      "{\"D\":1,\"T\":\"(ss)\",\"V\":[" + typed_s("a") + "]}",
      "{\"D\":1,\"T\":\"(si)\",\"V\":[" + typed_s("a") + "," + typed_int(1) + "]}",
      "{\"D\":0,\"T\":\"(ss)\",\"V\":[" + typed_s("a") + "," + typed_s("b") + "]}",
  };
  for (const std::string& text : not_tuples) EXPECT_FALSE(read_typed_strings(text)) << text;
}

}  // namespace
}  // namespace phonesim_test
