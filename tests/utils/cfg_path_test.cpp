// Where the configuration file is looked for.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "libkslink_utils/src/kslink_cfg_path.h"
#include "libkslink_utils/src/kslink_util_cfg.h"
#include "tests/utils/temp_dir.h"

namespace {

using kslink::test::TempDir;

// Checks which configuration path the library picks and what it prints when the file named there
// is unusable. The tests of KSLINK_CONF go through take_path, which owns the returned C string,
// copies it and frees it; a refused path arrives as "", while a null result fails the test. The
// variable and stderr belong to the whole process, so these tests set or clear the variable before
// asking and unset it at the end.
std::string take_path() {
  char* p = kslink_cfg_path();
  EXPECT_NE(p, nullptr);
  std::string s = p != nullptr ? p : "";
  std::free(p);
  return s;
}

// The file lies directly in a directory whose path contains "applink", even within a longer name
// such as "myapplinks"; otherwise an applink folder is put in between. Case counts, so
// "/opt/AppLink" is no match.
TEST(UtilsCfgPath, BesideTheExecutable) {
  struct Case {
    const char* dir;
    const char* path;
  } cases[] = {
      {"/opt/applink", "/opt/applink/kslink.conf"},
      {"/opt/applink/bin", "/opt/applink/bin/kslink.conf"},
      {"/opt/myapplinks", "/opt/myapplinks/kslink.conf"},
      {"/opt/bin", "/opt/bin/applink/kslink.conf"},
      {"/opt/AppLink", "/opt/AppLink/applink/kslink.conf"},
      {"", "/applink/kslink.conf"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kslink::utils::cfg_path_beside(c.dir), c.path) << c.dir;
  }
}

TEST(UtilsCfgPath, EnvironmentAndExecutable) {
  ::unsetenv("KSLINK_CONF");
  // The expected folder is taken from the running test binary, so the test holds wherever the
  // build puts it.
  const std::string exe_dir = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  EXPECT_EQ(take_path(), kslink::utils::cfg_path_beside(exe_dir));

  ::setenv("KSLINK_CONF", "", 1);  // empty: ignored
  EXPECT_EQ(take_path(), kslink::utils::cfg_path_beside(exe_dir));

  ::setenv("KSLINK_CONF", "/some/where/test.conf", 1);
  EXPECT_EQ(take_path(), "/some/where/test.conf");

  // 255 characters fit; 256 would be cut, so the path is refused as a whole.
  const std::string fits = "/" + std::string(KSLINK_CFG_PATH_SIZE - 2, 'a');
  ::setenv("KSLINK_CONF", fits.c_str(), 1);
  EXPECT_EQ(take_path(), fits);

  ::setenv("KSLINK_CONF", (fits + "b").c_str(), 1);
  testing::internal::CaptureStderr();
  // A refused path is an empty string, not null, and there is no fallback to the path beside the
  // executable.
  EXPECT_EQ(take_path(), "");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Assertion failed: len < KSLINK_CFG_PATH_SIZE"), std::string::npos) << err;
  ::unsetenv("KSLINK_CONF");
}

// A file named by KSLINK_CONF that cannot be read is said once on stderr, with the reason;
// lookups then give their defaults.
TEST(UtilsCfgPath, NamedFileThatCannotBeReadIsSaidOnce) {
  TempDir dir;
  kslink::test::write_file(dir.file("good.conf"), "[s]\nk=v\n");
  kslink::test::write_file(dir.file("locked.conf"), "[s]\nk=v\n");
  ::chmod(dir.file("locked.conf").c_str(), 0);
  std::filesystem::create_directory(dir.file("folder"));
  // A path that runs through a regular file, "good.conf/kslink.conf", counts as missing. Root
  // reads files whatever their permission bits, so locked.conf is then expected to give no report.
  struct Case {
    std::string path;
    const char* said;  // nullptr: nothing is said
  } cases[] = {
      {dir.file("good.conf"), nullptr},
      {dir.file("missing.conf"), "does not exist"},
      {dir.file("missing/kslink.conf"), "does not exist"},
      {dir.file("good.conf/kslink.conf"), "does not exist"},
      {dir.file("folder"), "is a folder"},
      {dir.file("locked.conf"), ::geteuid() == 0 ? nullptr : "cannot be read (Permission denied)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ::setenv("KSLINK_CONF", c.path.c_str(), 1);
    testing::internal::CaptureStderr();
    // Three rounds of asking for the path and reading from it must print one line in total. The
    // path is returned even when its file cannot be read.
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(take_path(), c.path);
      char value[8] = {};
      kslink_cfg_read_string("s", "k", value, sizeof value, "dflt", c.path.c_str());
    }
    const std::string err = testing::internal::GetCapturedStderr();
    if (c.said == nullptr) {
      EXPECT_EQ(err, "");
    } else {
      const std::string line = "kslink: KSLINK_CONF names " + c.path + ", which " + c.said +
                               "; every setting takes its default\n";
      EXPECT_EQ(err, line);
    }
  }
  ::unsetenv("KSLINK_CONF");
}

}  // namespace
