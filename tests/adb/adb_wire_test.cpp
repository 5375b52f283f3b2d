// The message framer, the classifier and the shell quoting helper.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libaoa/usb_aoa_adb.h"
#include "libaoa/usb_aoa_adb_wire.h"
#include "tests/adb/fake_adbd.h"

namespace {

using adb_test::Bytes;
using adb_test::word;
using adb_test::wr32;

// A message as the phone's side would put it on the wire, built by the test's own helpers.
Bytes wire(const char (&cmd)[5], uint32_t a0, uint32_t a1, const Bytes& payload = {}) {
  // Lays out six little-endian words, 24 bytes in all: command, two arguments, payload length, the
  // sum of the payload bytes and the command with its bits inverted. The payload follows directly.
  Bytes out;
  uint32_t sum = 0;
  for (uint8_t b : payload) sum += b;
  wr32(out, word(cmd));
  wr32(out, a0);
  wr32(out, a1);
  wr32(out, static_cast<uint32_t>(payload.size()));
  wr32(out, sum);
  wr32(out, word(cmd) ^ 0xFFFFFFFFu);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

TEST(AdbWire, HeaderKnownAnswer) {
  uint8_t raw[24];
  const uint8_t host[] = "host::";
  adb::encode_header(adb::make_header(adb::kCmdCnxn, 0x01000000, 4096, host), raw);
  // The range host to host + 7 takes in the terminating zero, so the length field must be 7; the
  // payload is then cut off to compare headers alone.
  Bytes expected = wire("CNXN", 0x01000000, 4096, Bytes(host, host + 7));
  expected.resize(24);
  EXPECT_EQ(Bytes(raw, raw + 24), expected) << "header of the CNXN with 'host::' and its zero";
  // CNXN reads as 0x4E584E43 in little-endian order, and inverting its bits gives 0xB1A7B1BC, a
  // value that does not rely on the helper above.
  EXPECT_EQ(adb::get_le32(raw + 20), 0xB1A7B1BCu);
}

// A stream of messages cut into every chunk size comes out whole and in order, including
// a WRTE payload read together with the next header.
TEST(AdbWire, FramerReassemblesAnyCut) {
  Bytes stream;
  // Covers an empty payload, sizes just below and at the 24-byte header length, and the 4096-byte
  // maximum. Each payload has its own letter, so swapped messages would show.
  std::vector<size_t> sizes = {0, 1, 23, 24, 512, 4096};
  for (size_t i = 0; i < sizes.size(); ++i) {
    auto m = wire("WRTE", 100, 1, adb_test::text_bytes(std::string(sizes[i], char('a' + i))));
    stream.insert(stream.end(), m.begin(), m.end());
  }
  auto okay = wire("OKAY", 100, 1);
  stream.insert(stream.end(), okay.begin(), okay.end());
  // Tries each cut from 1 to 64, then steps of 97 up to 4138, which is more than the largest whole
  // message of 4120 bytes.
  for (size_t cut = 1; cut <= 4200; cut += (cut < 64 ? 1 : 97)) {
    // The reader keeps partial messages between feeds, so each cut starts with a new one, while
    // out collects the messages of all its feeds.
    adb::MessageReader reader;
    std::vector<adb::Message> out;
    for (size_t at = 0; at < stream.size(); at += cut) {
      size_t n = std::min(cut, stream.size() - at);
      ASSERT_EQ(reader.feed(std::span(stream.data() + at, n), out),
                adb::MessageReader::Result::kOk);
    }
    ASSERT_EQ(out.size(), sizes.size() + 1) << "cut " << cut;
    for (size_t i = 0; i < sizes.size(); ++i) {
      EXPECT_EQ(out[i].header.command, adb::kCmdWrte);
      EXPECT_EQ(out[i].payload, adb_test::text_bytes(std::string(sizes[i], char('a' + i))));
    }
    EXPECT_EQ(out.back().header.command, adb::kCmdOkay);
  }
}

TEST(AdbWire, FramerRejectsHostileHeaders) {
  struct Case {
    const char* name;
    Bytes bytes;
    adb::MessageReader::Result result;
  };
  Bytes bad_magic = wire("OKAY", 1, 2);
  bad_magic[20] ^= 1;
  Bytes too_long = wire("WRTE", 1, 2);
  // Bytes 12 and 13 hold the low end of the length, 0x1001. No payload follows, so the reader must
  // refuse on the header alone.
  too_long[12] = 0x01;  // 4097 bytes announced
  too_long[13] = 0x10;
  const Case cases[] = {
      {"magic does not match", bad_magic, adb::MessageReader::Result::kBadHeader},
      {"payload above the maximum", too_long, adb::MessageReader::Result::kTooLong},
  };
  for (const auto& c : cases) {
    adb::MessageReader reader;
    std::vector<adb::Message> out;
    EXPECT_EQ(reader.feed(c.bytes, out), c.result) << c.name;
    EXPECT_TRUE(out.empty()) << c.name;
  }
}

TEST(AdbWire, ParseMessageClassifies) {
  struct Case {
    Bytes header;
    int expected;
  };
  // An OKAY yields its first argument, 77 and not 3; other known commands yield their own word,
  // and FAIL and SYNC yield -1. Command words are ASCII, so as an int they stay positive and
  // cannot be mistaken for -1.
  const Case cases[] = {
      {wire("OKAY", 77, 3), 77},
      {wire("AUTH", 1, 0), static_cast<int>(adb::kCmdAuth)},
      {wire("CNXN", 1, 0), static_cast<int>(adb::kCmdCnxn)},
      {wire("WRTE", 1, 0), static_cast<int>(adb::kCmdWrte)},
      {wire("CLSE", 1, 0), static_cast<int>(adb::kCmdClse)},
      {wire("DONE", 1, 0), static_cast<int>(adb::kCmdDone)},
      {wire("FAIL", 1, 0), -1},
      {wire("SYNC", 1, 0), -1},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_message(c.header.data()), c.expected);
}

TEST(AdbWire, ShellQuote) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Single quotes keep everything literal except a single quote itself, which must close the
  // string, add an escaped quote and reopen it.
  const Case cases[] = {
      {"", "''"},
      {"plain", "'plain'"},
      {"a b(c)", "'a b(c)'"},
      {"it's", "'it'\\''s'"},
      {"; rm -rf / & $(x) `y` \"z\" \\", "'; rm -rf / & $(x) `y` \"z\" \\'"},
  };
  for (const auto& c : cases) EXPECT_EQ(adb::shell_quote(c.in), c.out) << c.in;
}

}  // namespace
