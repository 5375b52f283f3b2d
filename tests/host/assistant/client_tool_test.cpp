// kslink-assistant-client against a relay: it registers, sends the frames of its command
// line and prints the frames it receives, decoded.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "host/assistant/typed_value.h"
#include "tests/host/assistant/relay_fixture.h"

extern char** environ;

namespace host::test {
namespace {

// The tool as a child process with its standard output on a pipe.
class Tool {
 public:
  explicit Tool(std::vector<std::string> args) {
    args.insert(args.begin(), KSLINK_ASSISTANT_CLIENT);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    out_ = out[0];
  }
  ~Tool() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  // Waits for a printed line that contains text.
  bool printed(const std::string& text, int timeout_ms = 10000) {
    return eventually(
        [&] {
          pollfd p{out_, POLLIN, 0};
          if (::poll(&p, 1, 10) > 0) {
            char buffer[4096];
            const ssize_t n = ::read(out_, buffer, sizeof buffer);
            if (n > 0) output_.append(buffer, static_cast<size_t>(n));
          }
          return output_.find(text) != std::string::npos;
        },
        timeout_ms);
  }
  // Ends it with SIGTERM: its exit status.
  int stop() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  const std::string& output() const { return output_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string output_;
};

TEST_F(RelayTest, ClientToolSendsAndPrintsFrames) {
  start();
  Tool tool({"--name", "android_navi_mx", "--port", std::to_string(relay_->port()), "--send",
             "QIVMAIN", "LINK_SUCCESS", "s:PYRSE", "i:5"});
  char* link = print_typed(PackTyped("s", "PYRSE"));
  char* five = print_typed(PackTyped("i", 5));
  ASSERT_TRUE(phone_.received(
      build_frame("QIVMAIN", "LINK_SUCCESS", std::vector<std::string>{link, five})));
  cJSON_free(link);
  cJSON_free(five);
  EXPECT_TRUE(tool.printed("android_navi_mx DISCONNECT\n"));
  cJSON* value = PackTyped("(is)", 7, "home");
  char* route = print_typed(value);
  cJSON_Delete(value);
  from_phone(build_frame("android_navi_mx", "GUIDE", std::vector<std::string>{route, "{oops"}));
  cJSON_free(route);
  EXPECT_TRUE(
      tool.printed("android_navi_mx GUIDE "
                   R"((is):[{"D":0,"T":"i","V":7},{"D":0,"T":"s","V":"home"}] raw:{oops)"
                   "\n"))
      << tool.output();
  EXPECT_EQ(tool.stop(), 0);
}

TEST(ClientToolTest, ExitCodes) {
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"--help"}, 0},
      {{"--port", "9053"}, 2},                            // no name
      {{"--name", "X", "--send", "M"}, 2},                // no command
      {{"--name", "X", "--send", "M", "C", "q:1"}, 2},    // unknown letter
      {{"--name", "X", "--send", "M", "C", "y:300"}, 2},  // not a byte
      {{"--name", "X", "--port", "70000"}, 2},
      {{"--name", "X", "--host", "127.0.0.1", "--port", "1"}, 1},  // nobody listens
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), KSLINK_ASSISTANT_CLIENT);
    std::string line;
    for (const auto& a : args) line += "'" + a + "' ";
    const int status = std::system((line + ">/dev/null 2>&1").c_str());
    EXPECT_EQ(WEXITSTATUS(status), c.status) << line;
  }
}

}  // namespace
}  // namespace host::test
