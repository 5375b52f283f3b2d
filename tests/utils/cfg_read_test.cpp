// Reading configuration files: key search, bounded copies, raw fields, numbers, limits and
// precondition reports.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "libkslink_utils/src/kslink_util_cfg.h"
#include "tests/utils/temp_dir.h"

namespace {

using kslink::test::count_of;
using kslink::test::TempDir;
using kslink::test::write_file;

// Exercises the reading side of the configuration library against small files written into a fresh
// temporary folder for each test. A table drives most checks: write the text, call a reader, then
// compare the return value, the buffer and, where it matters, a guard byte behind the buffer. The
// same rules are checked at several levels, from loading the text and finding offsets in it up to
// copying strings, raw fields and integers. Messages are checked by capturing stderr around the
// calls, and since an oversized file is reported once per path, the order of reads within that
// test matters.
struct FindCase {
  const char* what;
  const char* text;
  const char* section;
  const char* key;
  int size;
  int found;
  const char* value;  // the buffer afterwards; the default "DEF" when not found
};

// Matching is exact: a key must start its line and be followed at once by "=", so blanks around a
// key or another case make it a different key. A value runs to the line end, with its blanks, ";"
// and "=" kept. Text behind "]" counts as the section's first line, and there alone leading blanks
// are skipped: "[s]  \t a=1" is found, while an indented key on a later line is not. A repeated
// section is searched on, but the first match wins.
const FindCase kFindCases[] = {
    {"plain key", "[global_cfg]\nversion=1.0\n", "global_cfg", "version", 32, 1, "1.0"},
    {"blank before =", "[global_cfg]\nversion = 1.0\n", "global_cfg", "version", 32, 0, "DEF"},
    {"shorter key", "[global_cfg]\nver=1.0\n", "global_cfg", "version", 32, 0, "DEF"},
    {"longer key", "[global_cfg]\nversions=1.0\n", "global_cfg", "version", 32, 0, "DEF"},
    {"key case", "[global_cfg]\nVersion=1.0\n", "global_cfg", "version", 32, 0, "DEF"},
    {"indented key after blank line", "[global_cfg]\n\n  version=2\n", "global_cfg", "version", 32,
     0, "DEF"},
    {"comment line", "[global_cfg]\n;version=3\n", "global_cfg", "version", 32, 0, "DEF"},
    {"comment then key", "[global_cfg]\n;version=3\nversion=4\n", "global_cfg", "version", 32, 1,
     "4"},
    {"value with ; and =", "[s]\na=b;c=d\n", "s", "a", 32, 1, "b;c=d"},
    {"value keeps blanks", "[s]\na= b \n", "s", "a", 32, 1, " b "},
    {"empty value", "[s]\na=\nb=2\n", "s", "a", 32, 1, ""},
    {"line without =", "[s]\na\na=2\n", "s", "a", 32, 1, "2"},
    {"CR-LF first key", "[s]\r\na=1\r\nb=2\r\n", "s", "a", 32, 1, "1"},
    {"CR-LF last key", "[s]\r\na=1\r\nb=2\r\n", "s", "b", 32, 1, "2"},
    {"CR line ends", "[s]\ra=1\rb=2", "s", "b", 32, 1, "2"},
    {"last line without line end", "[s]\na=end", "s", "a", 32, 1, "end"},
    {"key only in second occurrence", "[s]\na=1\n[t]\nb=2\n[s]\nc=3\n", "s", "c", 32, 1, "3"},
    {"first occurrence wins", "[s]\na=1\n[s]\na=2\n", "s", "a", 32, 1, "1"},
    {"key of another section", "[a]\nk=1\n[b]\nx=2\n", "b", "k", 32, 0, "DEF"},
    {"section ends at next header", "[s]\n[t]\nk=1\n", "s", "k", 32, 0, "DEF"},
    {"key before any section", "k=1\n[s]\nx=2\n", "s", "k", 32, 0, "DEF"},
    {"text after ] is first line", "[s]a=1\nb=2\n", "s", "a", 32, 1, "1"},
    {"blanks after ] skipped", "[s]  \t a=1\n", "s", "a", 32, 1, "1"},
    {"comment after ]", "[s] ;a=1\n", "s", "a", 32, 0, "DEF"},
    {"[ after ] is no header", "[s][t]\nk=1\n", "s", "k", 32, 1, "1"},
    {"[ inside a line is no header", "x=[s]\nk=1\n", "s", "k", 32, 0, "DEF"},
    {"section name case", "[Global_cfg]\nversion=1\n", "global_cfg", "version", 32, 0, "DEF"},
    {"section name blanks", "[ global_cfg ]\nversion=1\n", "global_cfg", "version", 32, 0, "DEF"},
    {"header without ]", "[s\nk=1\n", "s", "k", 32, 0, "DEF"},
    {"no section at all", "k=1\n", "s", "k", 32, 0, "DEF"},
    {"empty file", "", "s", "k", 32, 0, "DEF"},
    {"size 2 keeps one character", "[s]\na=10\n", "s", "a", 2, 1, "1"},
    {"size 1 keeps none", "[s]\na=10\n", "s", "a", 1, 1, ""},
    {"value exactly fits", "[s]\na=abc\n", "s", "a", 4, 1, "abc"},
};

TEST(UtilsCfgRead, KeySearchTable) {
  TempDir dir;
  const std::string file = dir.file("kslink.conf");
  for (const FindCase& c : kFindCases) {
    SCOPED_TRACE(c.what);
    write_file(file, c.text);
    // The extra byte lies just past the size given to the reader, so a write one byte too far
    // changes the 'X'. With size 2 the vector holds 3 bytes, and the value "10" must come back as
    // "1" plus terminator.
    std::vector<char> value(static_cast<std::size_t>(c.size) + 1, 'X');  // one guard byte
    const int found =
        kslink_cfg_read_string(c.section, c.key, value.data(), c.size, "DEF", file.c_str());
    EXPECT_EQ(found, c.found);
    EXPECT_STREQ(value.data(), c.value);
    EXPECT_EQ(value.back(), 'X') << "written past the buffer";
  }
}

TEST(UtilsCfgRead, FindReportsPositions) {
  TempDir dir;
  const std::string file = dir.file("kslink.conf");
  // Offsets: the name "s" is at 9, and the blank, the CR-LF and the empty line after "]" are
  // skipped, so the body starts at 16. "key" covers 16 to 18, "=" is 19, the value starts at 20
  // and its line end, the CR, is at 26. The whole text has 32 characters.
  write_file(file, "[x]\nk=0\n[s] \r\n\r\nkey=val;ue\r\nz=1\n");
  // kslink_cfg_load is given no buffer size, so the caller's array must have room for the largest
  // text it loads.
  char buf[KSLINK_CFG_MAX_FILE_SIZE];
  int size = -1;
  ASSERT_EQ(kslink_cfg_load(file.c_str(), buf, &size), 1);
  EXPECT_EQ(size, 32);

  int pos[6];
  ASSERT_EQ(kslink_cfg_find("s", "key", buf, pos), 1);
  // section name, body start, key first and last character, value start, line end
  const std::vector<int> expected = {9, 16, 16, 18, 20, 26};
  EXPECT_EQ(std::vector<int>(pos, pos + 6), expected);

  // A section without the key still reports its name and body start, and the other four entries
  // are reset to -1. The array still holds the positions of the earlier hit, so this also shows
  // that stale values do not survive.
  EXPECT_EQ(kslink_cfg_find("s", "nokey", buf, pos), 0);
  EXPECT_EQ(std::vector<int>(pos, pos + 6), (std::vector<int>{9, 16, -1, -1, -1, -1}));
  EXPECT_EQ(kslink_cfg_find("nosection", "key", buf, pos), 0);
  EXPECT_EQ(std::vector<int>(pos, pos + 6), std::vector<int>(6, -1));
}

TEST(UtilsCfgRead, MissingFileGivesDefault) {
  TempDir dir;
  char value[16] = "old";
  // A missing file returns 0 just as a missing key does, and the default replaces the old buffer
  // content.
  EXPECT_EQ(
      kslink_cfg_read_string("s", "k", value, sizeof value, "dflt", dir.file("none.conf").c_str()),
      0);
  EXPECT_STREQ(value, "dflt");
  // No default: the buffer is left as it was.
  std::strcpy(value, "old");
  // Here the path is the folder itself, which cannot be read as a file and ends the same way as a
  // missing one.
  EXPECT_EQ(kslink_cfg_read_string("s", "k", value, sizeof value, nullptr, dir.path().c_str()), 0);
  EXPECT_STREQ(value, "old");
  int size = 0;
  char buf[KSLINK_CFG_MAX_FILE_SIZE];
  EXPECT_EQ(kslink_cfg_load(dir.file("none.conf").c_str(), buf, &size), 0);
}

TEST(UtilsCfgRead, DefaultCopyIsBoundedBySize) {
  TempDir dir;
  const std::string file = dir.file("kslink.conf");
  write_file(file, "[s]\nk=1\n");
  // The reader is told 4 of these 6 bytes, so the last two must stay 'X'.
  char value[6];
  std::memset(value, 'X', sizeof value);
  // A default of `size` characters or more is copied without a terminator.
  EXPECT_EQ(kslink_cfg_read_string("s", "missing", value, 4, "abcdefgh", file.c_str()), 0);
  EXPECT_EQ(std::string(value, 6), "abcdXX");
  std::memset(value, 'X', sizeof value);
  // A default shorter than the size is padded with zeros up to it, as strncpy does: "ab" fills 4
  // bytes as a, b, 0, 0. Values found in the file follow another rule and keep at most size - 1
  // characters plus a terminator.
  EXPECT_EQ(kslink_cfg_read_string("s", "missing", value, 4, "ab", file.c_str()), 0);
  EXPECT_EQ(std::string(value, 6), std::string("ab\0\0XX", 6));
}

// A raw field has a fixed width and need not end in a zero: "com.example.maps" has 16 characters
// and fills a 16-byte field completely, while "0" in a 4-byte field is followed by three zeros.
// Code that uses such a field must go by its size.
TEST(UtilsCfgRead, RawFieldIsZeroFilledAndNeverOverrun) {
  TempDir dir;
  const std::string file = dir.file("kslink.conf");
  write_file(file, "[inscreen_appname]\npacketname01=com.example.maps\npacketFlag01=0\n");
  struct Case {
    const char* key;
    int size;
    int found;
    std::string field;  // `size` bytes
  } cases[] = {
      {"packetFlag01", 4, 1, std::string("0\0\0\0", 4)},
      {"packetname01", 8, 1, "com.exam"},  // longer than the field: exactly size bytes
      {"packetname01", 16, 1, std::string("com.example.maps", 16)},
      {"packetname02", 6, 0, std::string("NULL\0\0", 6)},  // default, bounded copy
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " size " + std::to_string(c.size));
    std::vector<char> field(static_cast<std::size_t>(c.size) + 1, 'X');
    EXPECT_EQ(
        kslink_cfg_read_raw("inscreen_appname", c.key, field.data(), c.size, "NULL", file.c_str()),
        c.found);
    // Both strings are built with an explicit length, since a plain C string comparison would stop
    // at the first zero and miss bad padding.
    EXPECT_EQ(std::string(field.data(), static_cast<std::size_t>(c.size)), c.field);
    EXPECT_EQ(field.back(), 'X') << "written past the field";
  }
}

TEST(UtilsCfgRead, ReadIntUsesAtoiOrDefault) {
  TempDir dir;
  const std::string file = dir.file("kslink.conf");
  write_file(file, "[global_cfg]\nadb_waittime=42\nneg=-7\ntext=abc\nmixed=12ab\nempty=\nlong=" +
                       std::string(30, '0') + "1234\n");
  // The default of 99 stands for a missing key only. An empty value or one without leading digits
  // gives 0, and "12ab" gives 12 because conversion stops at the first character that is no digit.
  struct Case {
    const char* key;
    int expected;
  } cases[] = {{"adb_waittime", 42}, {"neg", -7},     {"text", 0}, {"mixed", 12},
               {"empty", 0},         {"missing", 99}, {"long", 1}};  // read into 32 bytes: 30 zeros
                                                                     // and "1" remain
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(kslink_cfg_read_int("global_cfg", c.key, 99, file.c_str()), c.expected);
  }
  EXPECT_EQ(kslink_cfg_read_int("global_cfg", "adb_waittime", 5, dir.file("none").c_str()), 5);
}

// A file of 16384 characters or more is reported and only its first 16383 characters count.
TEST(UtilsCfgRead, OversizedFileIsReadUpToTheLimit) {
  TempDir dir;
  const std::string file = dir.file("kslink.conf");
  // Builds a text of exactly `total` characters with one key at each end. Head and tail take 9 and
  // 5 characters, and the filler between them is one long comment line, so it cannot be taken for
  // a key.
  const auto make = [](std::size_t total) {
    std::string head = "[s]\na=1\n;";
    const std::string tail = "\nz=12";
    return head + std::string(total - head.size() - tail.size(), 'x') + tail;
  };
  char value[8];

  // The largest size that is read whole: 16383 characters give no message, and the last value is
  // complete.
  write_file(file, make(KSLINK_CFG_MAX_FILE_SIZE - 1));
  testing::internal::CaptureStderr();
  EXPECT_EQ(kslink_cfg_read_string("s", "z", value, sizeof value, "", file.c_str()), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_STREQ(value, "12");

  write_file(file, make(KSLINK_CFG_MAX_FILE_SIZE));
  testing::internal::CaptureStderr();
  // One character more and the final "2" of "z=12" is cut off, so z reads as "1". The key at the
  // start is unaffected.
  EXPECT_EQ(kslink_cfg_read_string("s", "z", value, sizeof value, "", file.c_str()), 1);
  // The second result goes into the upper half of the same array, which leaves the first one
  // intact for the comparisons below.
  EXPECT_EQ(kslink_cfg_read_string("s", "a", value + 4, 4, "", file.c_str()), 1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_STREQ(value, "1");
  EXPECT_STREQ(value + 4, "1");
  // Reported once per file, however often it is read.
  EXPECT_EQ(count_of(err, "Assertion failed: i < MAX_FILE_SIZE, file "), 1u) << err;
  EXPECT_EQ(count_of(err, "kslink: configuration file " + file +
                              " holds 16384 characters or more; only the first 16383 are read"),
            1u)
      << err;

  // A different path gets a report of its own, although one was already printed for the first
  // file. The string reader and the direct load share that report, so the path appears once in the
  // output.
  const std::string other = dir.file("other.conf");
  write_file(other, make(KSLINK_CFG_MAX_FILE_SIZE + 100));
  testing::internal::CaptureStderr();
  EXPECT_EQ(kslink_cfg_read_string("s", "a", value, sizeof value, "", other.c_str()), 1);
  char buffer[KSLINK_CFG_MAX_FILE_SIZE];
  int size = 0;
  EXPECT_EQ(kslink_cfg_load(other.c_str(), buffer, &size), 1);
  EXPECT_EQ(size, KSLINK_CFG_MAX_FILE_SIZE - 1);
  EXPECT_EQ(count_of(testing::internal::GetCapturedStderr(), other), 1u);
}

// Each row breaks one precondition and leaves the other arguments valid, so the report can be tied
// to it. Unlike a missing key or file, a broken precondition does not even copy the default: the
// buffer still holds "keep".
TEST(UtilsCfgRead, BrokenPreconditionsAreReportedAndTouchNothing) {
  TempDir dir;
  const std::string file = dir.file("kslink.conf");
  write_file(file, "[s]\nk=1\n");
  struct Case {
    const char* section;
    const char* key;
    bool null_value;
    int size;
    const char* file;
    const char* report;
  } cases[] = {
      {nullptr, "k", false, 8, file.c_str(), "section != NULL && strlen(section)"},
      {"", "k", false, 8, file.c_str(), "section != NULL && strlen(section)"},
      {"s", nullptr, false, 8, file.c_str(), "key != NULL && strlen(key)"},
      {"s", "", false, 8, file.c_str(), "key != NULL && strlen(key)"},
      {"s", "k", true, 8, file.c_str(), "value != NULL"},
      {"s", "k", false, 0, file.c_str(), "size > 0"},
      {"s", "k", false, -1, file.c_str(), "size > 0"},
      {"s", "k", false, 8, nullptr, "file !=NULL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.report);
    char value[8] = "keep";
    char* out = c.null_value ? nullptr : value;
    testing::internal::CaptureStderr();
    EXPECT_EQ(kslink_cfg_read_string(c.section, c.key, out, c.size, "dflt", c.file), 0);
    EXPECT_EQ(kslink_cfg_read_raw(c.section, c.key, out, c.size, "dflt", c.file), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_STREQ(value, "keep");
    const std::string line = std::string("Assertion failed: ") + c.report + ", file ";
    // Searching backwards from position 0 can match only at the start, so the output must begin
    // with this line. The string reader runs first, so its report is the one compared here.
    EXPECT_EQ(err.rfind(line, 0), 0u) << err;
    EXPECT_NE(err.find(", line "), std::string::npos) << err;
  }

  testing::internal::CaptureStderr();
  // The integer reader still returns its default when the string reader below it refuses the
  // arguments.
  EXPECT_EQ(kslink_cfg_read_int(nullptr, "k", 7, file.c_str()), 7);
  int pos[6];
  EXPECT_EQ(kslink_cfg_find("s", "k", nullptr, pos), 0);
  EXPECT_EQ(kslink_cfg_load(file.c_str(), nullptr, nullptr), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Assertion failed: section != NULL && strlen(section)"), std::string::npos);
  EXPECT_NE(err.find("Assertion failed: buf !=NULL, file "), std::string::npos) << err;
}

}  // namespace
