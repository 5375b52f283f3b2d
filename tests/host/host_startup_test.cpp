// The host's start-up steps: the version mapping, the ready event, the folders, the
// single-instance lock, and the upgrade handler's answers.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "host/host_files.h"
#include "host/host_states.h"
#include "host/host_upgrade.h"
#include "host/single_instance.h"
#include "platform/named_event.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/shared_memory.h"
#include "tests/support/private_runtime.h"

namespace {

namespace fs = std::filesystem;

// Runs the host's start-up helpers against a private root folder and checks what they leave
// behind: a mapping, an event, folders, a child process or a lock. SetUp points the root and
// namespace variables at this run before a test resolves a path or opens a named object, and
// TearDown undoes that. The last test needs none of this, as it only formats state lines.
class HostStartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("KSLINK_ROOT", runtime_.dir().c_str(), 1);
    // The process id keeps test runs going on at the same time from sharing names.
    setenv("KSLINK_NAMESPACE", ("hoststartup" + std::to_string(::getpid())).c_str(), 1);
  }
  void TearDown() override {
    // Unlinked before the variables are unset, while the environment is still the one the mapping
    // was made under.
    platform::SharedMemory::unlink(host::kVersionMapping);
    unsetenv("KSLINK_ROOT");
    unsetenv("KSLINK_NAMESPACE");
  }
  void write_version(const std::string& text) {
    const fs::path path = platform::fixed_path(host::kVersionFile);
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  kslink::test::PrivateRuntime runtime_;
};

// Version file -> the mapping's 100 bytes (none when the file is missing or empty); the
// ready event is set every time.
TEST_F(HostStartupTest, VersionMappingAndReadyEvent) {
  struct Case {
    const char* name;
    bool file;
    std::string text;
    bool mapped;
    std::string published;
  };
  const Case cases[] = {
      {"seven characters", true, "1.2.3-a", true, "1.2.3-a"},
      {"longer than the mapping", true, std::string(150, 'v'), true, std::string(99, 'v')},
      {"empty file", true, "", false, ""},
      {"no file", false, "", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Neither mapping nor file survives from the previous case, so an old version cannot pass for
    // a new one.
    platform::SharedMemory::unlink(host::kVersionMapping);
    fs::remove(platform::fixed_path(host::kVersionFile));
    if (c.file) write_version(c.text);
    platform::NamedEvent ready;
    ASSERT_TRUE(ready.open(host::kVersionReadyEvent));
    platform::SharedMemory mapping;
    host::publish_version(&mapping);
    // A wait of 0 does not block, so the event must already be set when publish_version returns,
    // even if there was no version to publish.
    EXPECT_TRUE(ready.wait(0));
    EXPECT_EQ(mapping.is_open(), c.mapped);
    if (!c.mapped) continue;
    // What another process reads.
    platform::SharedMemory reader;
    // kExisted proves that the reader attached to the published mapping and did not create an
    // empty one.
    ASSERT_EQ(reader.open(host::kVersionMapping, host::kVersionMappingSize),
              platform::SharedMemory::kExisted);
    // Built with an explicit length so that zero bytes are kept. For "1.2.3-a" the 7 characters
    // are followed by 93 zeros; for 150 characters, 99 are kept and one zero ends them.
    const std::string bytes(reinterpret_cast<const char*>(reader.data()),
                            host::kVersionMappingSize);
    EXPECT_EQ(bytes.substr(0, c.published.size()), c.published);
    EXPECT_EQ(bytes.substr(c.published.size()),
              std::string(host::kVersionMappingSize - c.published.size(), '\0'));
  }
}

TEST_F(HostStartupTest, MirrorFolderIsClearedAndTheFoldersMade) {
  const fs::path mirror = platform::fixed_path(host::kMirrorFolder);
  // A file inside a subfolder means that clearing has to be recursive, since a folder with content
  // cannot simply be removed.
  fs::create_directories(mirror / "sub");
  std::ofstream(mirror / "sub" / "old.bin") << "x";
  host::prepare_folders();
  EXPECT_TRUE(fs::is_directory(mirror));
  EXPECT_TRUE(fs::is_empty(mirror));
  EXPECT_TRUE(fs::is_directory(platform::fixed_path("\\brevant\\UserData")));
}

// The speed program: started without waiting when it is there, ignored when it is not.
TEST_F(HostStartupTest, SpeedProgramStartsWhenThere) {
  // Nothing has been installed under the fresh root yet, so there is no program to start.
  EXPECT_EQ(host::start_speed_program(), -1);
  const fs::path program = platform::fixed_path(host::kDefaultSpeedProgram);
  const fs::path marker = fs::path(runtime_.dir()) / "speed-ran";
  fs::create_directories(program.parent_path());
  // The stream is closed by the end of this statement. Linux refuses to execute a file that is
  // still open for writing.
  std::ofstream(program) << "#!/bin/sh\ntouch '" << marker.string() << "'\n";
  // A newly written file has no execute permission, so the start would fail without this.
  fs::permissions(program, fs::perms::owner_all);
  const int pid = host::start_speed_program();
  ASSERT_GT(pid, 0);
  // The start does not wait for the script, so the marker is looked for only after the process has
  // ended.
  EXPECT_TRUE(platform::wait_process(pid, 10000));
  EXPECT_TRUE(fs::exists(marker));
}

TEST_F(HostStartupTest, SecondInstanceFindsTheLockHeld) {
  // Both objects belong to the same process and first stays alive throughout, so the lock has to
  // hold between objects and not just between processes.
  host::SingleInstance first, second;
  std::string error;
  ASSERT_EQ(first.acquire("QivMainProcess", &error), host::SingleInstance::kAcquired) << error;
  EXPECT_EQ(second.acquire("QivMainProcess", &error), host::SingleInstance::kHeldByAnother);
}

TEST_F(HostStartupTest, UpgradeEventsOutsideTheRangeAndTheExitRequest) {
  EXPECT_EQ(HandleUpgradeEvent(0, 0), -1);
  EXPECT_EQ(HandleUpgradeEvent(21, 0), -1);
  EXPECT_EQ(HandleUpgradeEvent(7, 0), 0);
  // Asked before event 15 is sent, because that event turns the answer to true. Event 7 is
  // accepted without asking for an exit.
  EXPECT_FALSE(host::upgrade_exit_requested());
  platform::Event exit_event(true);
  host::set_upgrade_exit_event(&exit_event);
  EXPECT_EQ(HandleUpgradeEvent(15, 0), 0);
  EXPECT_TRUE(exit_event.wait(0));
  EXPECT_TRUE(host::upgrade_exit_requested());
  // exit_event is a local variable, so the handler must drop its pointer before the test returns.
  host::set_upgrade_exit_event(nullptr);
}

TEST(HostStatesTest, Lines) {
  EXPECT_EQ(host::host_state_line(11, 0), "host state 11 PHONE_ATTACHED (parameter 0)");
  EXPECT_EQ(host::host_state_line(3, 5), "host state 3 PROGRESS (parameter 5)");
  // A state without a name still gets a full line with its number.
  EXPECT_EQ(host::host_state_line(13, 0), "host state 13 UNKNOWN (parameter 0)");
}

}  // namespace
