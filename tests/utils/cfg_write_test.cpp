// Writing configuration values: the three cases of the writer, refusals that leave the file
// untouched, and replacement of the file in place.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "libkslink_utils/src/kslink_util_cfg.h"
#include "tests/utils/temp_dir.h"

namespace {

using kslink::test::read_file;
using kslink::test::TempDir;
using kslink::test::write_file;

// Exercises the configuration writer on files in temporary folders, comparing complete file
// contents rather than single keys, so that a change to neighbouring lines is noticed. A
// successful write returns 1 and is read back through the library's own reader; a refused or
// failed one returns 0. In the table, a missing section is appended after a blank line, a missing
// key goes in front of the section's first line that is not blank, and an existing key has just
// its value exchanged, with CR-LF line ends kept.
TEST(UtilsCfgWrite, WriterCasesTable) {
  struct Case {
    const char* what;
    const char* old_text;  // nullptr: no file yet
    const char* section;
    const char* key;
    const char* value;
    const char* new_text;
  } cases[] = {
      {"no file", nullptr, "s", "k", "v", "[s]\nk=v\n"},
      {"empty file", "", "s", "k", "v", "[s]\nk=v\n"},
      {"section missing", "[a]\nx=1\n", "s", "k", "v", "[a]\nx=1\n\n[s]\nk=v\n"},
      {"key missing: first line of the section, after blank lines", "[a]\n\n\nx=1\n[b]\ny=2\n", "a",
       "k", "v", "[a]\n\n\nk=v\nx=1\n[b]\ny=2\n"},
      {"key missing: in front of an indented line", "[a]\n \n  x=1\n", "a", "k", "v",
       "[a]\n \nk=v\n  x=1\n"},
      {"key missing in a later section", "[a]\nx=1\n[b]\ny=2\n", "b", "k", "v",
       "[a]\nx=1\n[b]\nk=v\ny=2\n"},
      {"key found: only the value changes", "[a]\r\nk=old\r\nx=1\r\n", "a", "k", "new",
       "[a]\r\nk=new\r\nx=1\r\n"},
      {"key found on the last line", "[a]\nk=old", "a", "k", "", "[a]\nk="},
      {"key found in a repeated section", "[a]\nx=1\n[b]\n[a]\nk=2\n", "a", "k", "9",
       "[a]\nx=1\n[b]\n[a]\nk=9\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string file = dir.file("kslink.conf");
    if (c.old_text != nullptr) write_file(file, c.old_text);
    EXPECT_EQ(kslink_cfg_write_string(c.section, c.key, c.value, file.c_str()), 1);
    EXPECT_EQ(read_file(file), c.new_text);
    char value[32] = {};
    // With a null default the buffer can be filled only from the file, so a failed lookup cannot
    // pass as a match.
    EXPECT_EQ(kslink_cfg_read_string(c.section, c.key, value, sizeof value, nullptr, file.c_str()),
              1);
    EXPECT_STREQ(value, c.value);
  }
}

// Every refusal returns 0 and leaves the user's file byte for byte as it was.
TEST(UtilsCfgWrite, RefusalsLeaveTheFileUntouched) {
  // This text has 9 + 16364 = 16373 characters and loads whole. Replacing the one-character value
  // with 20 characters would make it 16392, over the limit of 16383, so the refusal comes from the
  // new length and not from loading.
  const std::string near_full = "[s]\nk=1\n;" + std::string(KSLINK_CFG_MAX_FILE_SIZE - 20, 'x');
  const std::string too_big = "[s]\nk=1\n;" + std::string(KSLINK_CFG_MAX_FILE_SIZE, 'x');
  // A line break in the value would add lines of its own, here a whole section [t]. The text with
  // a zero byte has 13 characters but ends for strlen after 8, so writing it back as a C string
  // would lose "z=1".
  struct Case {
    const char* what;
    std::string old_text;
    const char* value;
    const char* report;
  } cases[] = {
      {"new text too big", near_full, "0123456789abcdefghij", "new_len < MAX_FILE_SIZE"},
      {"file too big to load whole", too_big, "2", "i < MAX_FILE_SIZE"},
      {"value with a line break", "[s]\nk=1\n", "2\n[t]\nx=1", "single_line("},
      {"file with a zero byte", std::string("[s]\nk=1\n\0z=1\n", 13), "2", "strlen(buf) == len"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string file = dir.file("kslink.conf");
    write_file(file, c.old_text);
    testing::internal::CaptureStderr();
    EXPECT_EQ(kslink_cfg_write_string("s", "k", c.value, file.c_str()), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(std::string("Assertion failed: ") + c.report), std::string::npos) << err;
    // The comparison covers the full length of the string, including whatever follows a zero byte.
    EXPECT_EQ(read_file(file), c.old_text);
    // Nothing left beside the file either.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                            std::filesystem::directory_iterator()),
              1);
  }
}

TEST(UtilsCfgWrite, FailuresReturnZero) {
  TempDir dir;
  // The folder does not exist.
  EXPECT_EQ(kslink_cfg_write_string("s", "k", "v", dir.file("no/such/kslink.conf").c_str()), 0);
  // A folder is not a file.
  EXPECT_EQ(kslink_cfg_write_string("s", "k", "v", dir.path().c_str()), 0);
  // Capturing starts here, so the test makes no demand on what the two failed writes above print.
  testing::internal::CaptureStderr();
  EXPECT_EQ(kslink_cfg_write_string("s", "k", nullptr, dir.file("a.conf").c_str()), 0);
  EXPECT_EQ(kslink_cfg_write_string("s", "k", "v", nullptr), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Assertion failed: value != NULL, file "), std::string::npos) << err;
  EXPECT_NE(err.find("Assertion failed: file !=NULL, file "), std::string::npos) << err;
  // A null value is refused before any file is created.
  EXPECT_FALSE(std::filesystem::exists(dir.file("a.conf")));
}

// The new text replaces the file as a whole; its permission bits stay, and a symbolic link
// is written through rather than replaced.
TEST(UtilsCfgWrite, ReplacesTheFileInPlace) {
  TempDir dir;
  const std::string target = dir.file("real.conf");
  const std::string link = dir.file("kslink.conf");
  write_file(target, "[s]\nk=1\n");
  // The mode is set explicitly so that the expected bits do not depend on the umask of the
  // process.
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);

  EXPECT_EQ(kslink_cfg_write_string("s", "k", "2", link.c_str()), 1);
  // is_symlink looks at the link itself. Had the writer put a new file over the path it was given,
  // this would be a regular file and real.conf would still hold the old value.
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(read_file(target), "[s]\nk=2\n");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask drops the file type from st_mode and keeps the permission, set-id and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // The two entries are the target and the link, so no temporary file stays behind after a
  // successful write.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            2);
}

}  // namespace
