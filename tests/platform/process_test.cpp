/*
 * Starts real programs through the platform layer and checks how they are found, asked to stop,
 * killed and waited for. The fixture records each pid it starts, and its teardown kills and waits
 * for them, so a test that fails midway leaves no sleeper behind. The exit status from the wait
 * tells which signal ended a program.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/platform.h"
#include "tests/platform/ipc_test_env.h"

namespace {

class ProcessTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (int pid : started_) {
      platform::kill_process(pid);
      platform::wait_process(pid, 10000);
    }
  }
  // A link to program whose name is unique to this test.
  std::string named(const std::string& program, const std::string& name) {
    const std::string link = env_.file(name);
    EXPECT_EQ(::symlink(program.c_str(), link.c_str()), 0);
    return link;
  }
  int start(const std::string& path, const std::vector<std::string>& args,
            const platform::StartOptions& options = {}) {
    const int pid = platform::start_process(path, args, options);
    // A failed start gives -1, which must not reach the kill in TearDown.
    if (pid > 0) started_.push_back(pid);
    return pid;
  }

  kslink::test::IpcTestEnv env_;
  std::vector<int> started_;
};

TEST_F(ProcessTest, StartedProgramIsFoundByNameInItsNamespaceAndStops) {
  const std::string name = "sleeper_" + std::to_string(::getpid());
  const int pid = start(named("/bin/sleep", name), {"30"});
  ASSERT_GT(pid, 0);
  std::vector<int> pids;
  EXPECT_EQ(platform::find_processes(name, &pids), 1);
  EXPECT_EQ(pids, std::vector<int>{pid});
  EXPECT_EQ(platform::find_processes("", nullptr), 0);

  env_.set("KSLINK_NAMESPACE", env_.ns() + "_other");
  EXPECT_EQ(platform::find_processes(name, nullptr), 0) << "another namespace's program";
  // Restored so that the last lookup returns 0 because the program ended, not because the
  // namespace differs.
  env_.set("KSLINK_NAMESPACE", env_.ns());

  ASSERT_TRUE(platform::request_stop(pid));
  int status = 0;
  ASSERT_TRUE(platform::wait_process(pid, 10000, &status));
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  EXPECT_EQ(platform::find_processes(name, nullptr), 0);
}

TEST_F(ProcessTest, KillEndsAProgramThatIgnoresTheStopRequest) {
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  platform::StartOptions options;
  options.stdout_fd = out[1];
  // An ignored signal stays ignored across exec, so sleep inherits the trap. exec also keeps the
  // pid, so the later kill hits sleep itself. "ready" is printed after the trap is set; a SIGTERM
  // sent earlier could end the shell.
  const int pid = start("/bin/sh", {"-c", "trap '' TERM; echo ready; exec sleep 30"}, options);
  ::close(out[1]);
  ASSERT_GT(pid, 0);
  pollfd p{out[0], POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1) << "the shell never said it ignores SIGTERM";
  ::close(out[0]);

  ASSERT_TRUE(platform::request_stop(pid));
  // False here means the 100 ms ran out with the program still running.
  EXPECT_FALSE(platform::wait_process(pid, 100)) << "SIGTERM is ignored";
  ASSERT_TRUE(platform::kill_process(pid));
  int status = 0;
  ASSERT_TRUE(platform::wait_process(pid, 10000, &status));
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_FALSE(platform::kill_process(pid)) << "gone";
}

TEST_F(ProcessTest, MissingProgramDoesNotStart) {
  EXPECT_EQ(platform::start_process(env_.file("no such program")), -1);
}

}  // namespace
