// The phone's reading of ADB messages and host keys: the same stream cut into every chunk
// size, hostile headers, and the public key text.
#include <gtest/gtest.h>

#include "phonesim/adbd_keys.h"
#include "phonesim/adbd_message.h"
#include "tests/phonesim/adb_test_host.h"

namespace phonesim_test {
namespace {

using phonesim::adbd::Message;
using phonesim::adbd::MessageParser;

// A message in the tests' own encoding; sum 0 when `sum` is false (a newer host).
std::vector<uint8_t> encode(uint32_t command, uint32_t a0, uint32_t a1, std::string_view payload,
                            bool sum = true) {
  // The header is six little-endian 32-bit words, 24 bytes in all: length starts at byte 12, sum
  // at 16 and magic at 20. The tests below damage headers by these offsets.
  std::vector<uint8_t> v;
  uint32_t total = 0;
  // char may be signed; without the cast, bytes from 0x80 up would lower the sum.
  for (char c : payload) total += static_cast<uint8_t>(c);
  for (uint32_t w : {command, a0, a1, static_cast<uint32_t>(payload.size()), sum ? total : 0,
                     command ^ 0xFFFFFFFFu}) {
    put_le(v, w);
  }
  v.insert(v.end(), payload.begin(), payload.end());
  return v;
}

// Feeds the bytes in chunks of `chunk`; the messages, or nullopt at an error.
std::optional<std::vector<Message>> parse(std::span<const uint8_t> bytes, size_t chunk,
                                          size_t max_payload = 4096) {
  MessageParser parser(max_payload);
  std::vector<Message> out;
  for (size_t pos = 0; pos < bytes.size(); pos += chunk) {
    auto piece = bytes.subspan(pos, std::min(chunk, bytes.size() - pos));
    // One chunk can hold the end of one message and the start of the next, so the unconsumed rest
    // is fed again. The loop ends only if feed() makes progress or reports an error.
    while (!piece.empty()) {
      const auto r = parser.feed(piece);
      if (r.status == MessageParser::Status::kError) return std::nullopt;
      piece = piece.subspan(r.consumed);
      if (r.status == MessageParser::Status::kMessage) out.push_back(parser.take());
    }
  }
  // A message still incomplete at the end is no error here, so callers that need all of them check
  // the count.
  return out;
}

TEST(AdbdWire, EveryChunkSizeGivesTheSameMessages) {
  std::vector<uint8_t> stream;
  // The explicit length 7 keeps the NUL at the end of the CNXN payload. The WRTE carries sum 0
  // with a non-empty payload and must still be accepted.
  for (const auto& m :
       {encode(kCnxn, 0x01000000, 4096, std::string("host::\0", 7)), encode(kOkay, 1, 2, ""),
        encode(kWrte, 3, 4, std::string(600, 'w'), false), encode(kClse, 5, 6, "")}) {
    stream.insert(stream.end(), m.begin(), m.end());
  }
  for (size_t chunk = 1; chunk <= stream.size(); ++chunk) {
    const auto messages = parse(stream, chunk);
    ASSERT_TRUE(messages) << chunk;
    ASSERT_EQ(messages->size(), 4u) << chunk;
    EXPECT_EQ((*messages)[0].payload.size(), 7u);
    EXPECT_EQ((*messages)[1].arg1, 2u);
    EXPECT_EQ((*messages)[2].payload, std::vector<uint8_t>(600, 'w'));
    EXPECT_EQ((*messages)[3].command, kClse);
  }
}

TEST(AdbdWire, HostileHeadersAreErrors) {
  auto bad_magic = encode(kOkay, 1, 2, "");
  bad_magic[20] ^= 1;
  auto bad_sum = encode(kWrte, 1, 2, "abc");
  // The sum of "abc" is 294 (0x126); the flip makes it 0x127, which is wrong but not the 0 that
  // stands for no sum.
  bad_sum[16] ^= 1;
  std::vector<uint8_t> huge_length = encode(kWrte, 1, 2, "");
  // No payload follows this header, so the error must come from the length alone; a parser waiting
  // for more would make parse() return an empty list.
  huge_length[12] = 0xFF;
  huge_length[13] = 0xFF;
  huge_length[14] = 0xFF;
  huge_length[15] = 0xFF;
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"bad magic", bad_magic},
      {"wrong sum", bad_sum},
      {"payload above the limit", encode(kWrte, 1, 2, std::string(4097, 'x'))},
      {"length of 4 GiB", huge_length},
  };
  // Chunks of 7 also split the 24-byte header.
  for (const auto& c : cases) EXPECT_FALSE(parse(c.bytes, 7)) << c.name;
  // The limit is inclusive: 4096 bytes pass, 4097 above do not.
  EXPECT_TRUE(parse(encode(kWrte, 1, 2, std::string(4096, 'x')), 4096));
}

TEST(AdbdWire, PublicKeyTextRoundTripsAndRejectsOthers) {
  const auto key = phonesim::adbd::generate_host_key();
  const auto structure = phonesim::adbd::public_key_from_evp(key.get());
  ASSERT_TRUE(structure);
  ASSERT_EQ(structure->size(), 524u);
  const std::string text = phonesim::adbd::public_key_text(*structure, "me@here");
  // Base64 turns 524 bytes into 175 groups of 4 characters, 700 in all; a space and "me@here" add
  // 8.
  EXPECT_EQ(text.size(), 700u + 8u);
  EXPECT_EQ(phonesim::adbd::public_key_from_text(text + std::string(1, '\0')), structure);
  EXPECT_TRUE(phonesim::adbd::evp_key_from_public_key(*structure));

  auto other_size = *structure;
  // The size stays 524, so only the word count can cause the refusal.
  other_size[0] = 32;  // not 64 modulus words
  EXPECT_FALSE(phonesim::adbd::evp_key_from_public_key(other_size));
  EXPECT_FALSE(phonesim::adbd::public_key_from_text("abc user@host"));
  // The length is that of a real key, but '!' is not in the Base64 alphabet.
  EXPECT_FALSE(phonesim::adbd::public_key_from_text(std::string(700, '!')));
  EXPECT_FALSE(phonesim::adbd::public_key_from_text(""));
}

}  // namespace
}  // namespace phonesim_test
