/*
 * Checks how paths and shared names are built from environment variables, and how the runtime and
 * state folders are created private or refused. The tests change the variables and call the
 * functions again in the same process, so they depend on the environment being read afresh rather
 * than remembered. The fixture gives each test a cleared set of these variables and its own base
 * folder, then puts the old values back.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/named_event.h"
#include "platform/platform.h"

namespace {

namespace fs = std::filesystem;

// Saves the environment variables the path functions read and restores them afterwards;
// gives each test a private base folder (also TMPDIR, where replacements are made).
class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"KSLINK_ROOT", "KSLINK_RUNTIME_DIR", "KSLINK_STATE_DIR",
                             "KSLINK_NAMESPACE", "XDG_RUNTIME_DIR", "TMPDIR"}) {
      const char* value = std::getenv(name);
      // nullopt marks a variable that was not set, so that TearDown unsets it instead of leaving
      // it set but empty.
      saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
      ::unsetenv(name);
    }
    // TMPDIR is already unset here, so the base folder goes below the system's default temporary
    // folder.
    std::string pattern = (fs::temp_directory_path() / "platform_test-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so the real path is in pattern only after this
    // call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    base_ = pattern;
    ::setenv("TMPDIR", base_.c_str(), 1);
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    std::error_code ec;
    // A folder without owner write or search permission could not be emptied, so these rights come
    // back first. The error_code overloads keep a failed cleanup from throwing.
    fs::permissions(base_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(base_, ec);
  }

  // Uses lstat, so a link reports its own mode and not its target's. The result includes the file
  // type bits, and is 0 with a recorded failure if the path is missing.
  static mode_t mode_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode;
  }
  static void expect_private_dir(const std::string& path) {
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << path;
    // The mask 07777 also covers the setuid, setgid and sticky bits, so the mode must be exactly
    // 0700.
    EXPECT_EQ(st.st_mode & 07777, 0700u) << path;
    EXPECT_EQ(st.st_uid, ::geteuid()) << path;
  }

  std::string base_;
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(PathsTest, FixedPathJoinsRootAndTurnsBackslashes) {
  struct Case {
    const char* root;  // nullptr: unset
    const char* path;
    const char* expect;
  };
  // Backslashes become slashes, runs of separators shrink to one in both root and path, and a
  // slash at the end of the path is kept. An empty root acts like an unset one, and a relative
  // path is still placed below the root.
  const Case cases[] = {
      {nullptr, "\\MarloLink\\applink\\config\\VERSION", "/MarloLink/applink/config/VERSION"},
      {"", "/Temp/SDKforKSlink.log", "/Temp/SDKforKSlink.log"},
      {"/srv/hu", "/APP Disk/applink/QivMain.exe", "/srv/hu/APP Disk/applink/QivMain.exe"},
      {"/srv/hu/", "\\Temp\\SDKforKSlink.log", "/srv/hu/Temp/SDKforKSlink.log"},
      {"/srv/hu", "relative\\file", "/srv/hu/relative/file"},
      {"/srv//hu", "\\\\a\\\\b//c", "/srv/hu/a/b/c"},
      {"/srv/hu", "\\marlolink\\applink\\", "/srv/hu/marlolink/applink/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.root ? c.root : "(unset)") + " + " + c.path);
    if (c.root) {
      ::setenv("KSLINK_ROOT", c.root, 1);
    } else {
      ::unsetenv("KSLINK_ROOT");
    }
    EXPECT_EQ(platform::fixed_path(c.path), c.expect);
  }
}

TEST_F(PathsTest, SharedNamesKeepOnlySafeCharacters) {
  struct Case {
    const char* name;
    const char* expect;
  };
  // Replacement works byte by byte: the accented letters take two UTF-8 bytes each, so they give
  // two underscores each. An empty name becomes one underscore, and "." and ".." lose their dots
  // because they mean folders, while "..." stays.
  const Case cases[] = {
      {"MarloLink_Version_Ready", "MarloLink_Version_Ready"},
      {"a.b-c_9", "a.b-c_9"},
      {"UPG SHM/x", "UPG_SHM_x"},
      {"a\\b:c*?", "a_b_c__"},
      {"\xc3\xa9t\xc3\xa9", "__t__"},
      {"", "_"},
      {".", "_"},
      {"..", "__"},
      {"...", "..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::sanitize_name(c.name), c.expect);
  }
  // SetUp cleared KSLINK_NAMESPACE, so this is the default; a value that is set goes through the
  // same replacement as other names.
  EXPECT_EQ(platform::namespace_prefix(), "kslink");
  ::setenv("KSLINK_NAMESPACE", "test/ns 1", 1);
  EXPECT_EQ(platform::namespace_prefix(), "test_ns_1");
}

TEST_F(PathsTest, RuntimeDirIsCreatedPrivate) {
  // Nested and missing, created under a umask that would leave it unusable.
  const std::string wanted = base_ + "/run/a/b";
  ::setenv("KSLINK_RUNTIME_DIR", (wanted + "/").c_str(), 1);
  // A plain mkdir with 0700 would end up as 0500 under this mask, without the owner's write
  // permission that the nested folders need. The old mask is restored right after the call, so it
  // does not affect later steps.
  const mode_t old_mask = ::umask(0277);
  const std::string got = platform::runtime_dir();
  ::umask(old_mask);
  // The variable was set with a slash at the end, which the returned path no longer has.
  EXPECT_EQ(got, wanted);
  expect_private_dir(got);

  // Without KSLINK_RUNTIME_DIR: below XDG_RUNTIME_DIR.
  ::unsetenv("KSLINK_RUNTIME_DIR");
  ::setenv("XDG_RUNTIME_DIR", base_.c_str(), 1);
  EXPECT_EQ(platform::runtime_dir(), base_ + "/kslink");
  expect_private_dir(base_ + "/kslink");

  // The state folder: below the runtime folder, or KSLINK_STATE_DIR.
  EXPECT_EQ(platform::state_dir(), base_ + "/kslink/state");
  expect_private_dir(base_ + "/kslink/state");
  ::setenv("KSLINK_STATE_DIR", (base_ + "/state2").c_str(), 1);
  // KSLINK_STATE_DIR is used as it stands, with no "/state" added.
  EXPECT_EQ(platform::state_dir(), base_ + "/state2");
  expect_private_dir(base_ + "/state2");
}

// A refused runtime folder is not replaced by another one, which the process's peers would
// not know: the folder comes back empty, and the reason names the folder.
TEST_F(PathsTest, UnsafeRuntimeDirIsRefused) {
  struct Case {
    const char* name;
    // Prepares the folder to be refused; returns its path.
    std::string (*prepare)(const std::string& base);
    // The end of the expected problem text, after "runtime folder", the path and a space.
    const char* why;
  };
  const Case cases[] = {
      {"writable by others",
       [](const std::string& base) {
         // The umask may cut the mode given to mkdir, so chmod sets the wide mode exactly.
         const std::string p = base + "/open";
         ::mkdir(p.c_str(), 0700);
         ::chmod(p.c_str(), 0777);
         return p;
       },
       "is writable by others"},
      {"writable by the group",
       [](const std::string& base) {
         const std::string p = base + "/group";
         ::mkdir(p.c_str(), 0700);
         ::chmod(p.c_str(), 0770);
         return p;
       },
       "is writable by others"},
      {"a link to a private folder",
       [](const std::string& base) {
         // The target is a private folder that would pass by itself, so only the link can cause
         // the refusal.
         const std::string target = base + "/target";
         ::mkdir(target.c_str(), 0700);
         const std::string p = base + "/link";
         EXPECT_EQ(::symlink(target.c_str(), p.c_str()), 0);
         return p;
       },
       "is a symbolic link"},
      {"a file",
       [](const std::string& base) {
         const std::string p = base + "/file";
         std::FILE* f = std::fopen(p.c_str(), "w");
         if (f) std::fclose(f);
         return p;
       },
       "is not a folder"},
      {"owned by someone else",
       [](const std::string& base) {
         // Only root can give a folder away, so other users test with a folder they do not own.
         // The explicit std::string gives both returns the same type, which the lambda's deduced
         // return type needs.
         if (::geteuid() != 0) return std::string("/");  // owned by root
         const std::string p = base + "/foreign";
         ::mkdir(p.c_str(), 0700);
         EXPECT_EQ(::chown(p.c_str(), 65534, 65534), 0);
         return p;
       },
       "is not owned by this user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string refused = c.prepare(base_);
    // Read after prepare and before the variable points at the folder, so any change made by the
    // calls below shows up.
    const mode_t before = mode_of(refused);
    ::setenv("KSLINK_RUNTIME_DIR", refused.c_str(), 1);
    EXPECT_EQ(platform::runtime_dir(), "");
    EXPECT_EQ(platform::runtime_dir_problem(), "runtime folder " + refused + " " + c.why);
    EXPECT_EQ(platform::state_dir(), "") << "the state folder below it is refused too";
    platform::NamedEvent event;
    EXPECT_FALSE(event.open("Navi_Click_Sound")) << "no named event goes elsewhere";
    EXPECT_EQ(platform::named_event_path("Navi_Click_Sound"), "");
    EXPECT_EQ(mode_of(refused), before);  // the refused folder is left as it was
  }
  ::setenv("KSLINK_RUNTIME_DIR", (base_ + "/fine").c_str(), 1);
  // A good folder gives an empty reason, so the reason from the last refused case must not linger.
  EXPECT_EQ(platform::runtime_dir_problem(), "");
}

}  // namespace
