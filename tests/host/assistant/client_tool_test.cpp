// kslink-assistant-client against a relay: it registers, sends the frames of its command
// line and prints the frames it receives, decoded.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "host/assistant/typed_value.h"
#include "tests/e2e/line_process.h"
#include "tests/host/assistant/relay_fixture.h"

namespace host::test {
namespace {

// Runs the client program as a separate process. In the first test frames cross in both
// directions: the --send arguments must reach the fake phone as one encoded frame, and a frame
// injected by from_phone() must come out as a line of text. The second test needs no relay,
// because its command lines end in help, a refused argument or a failed connection.
TEST_F(RelayTest, ClientToolSendsAndPrintsFrames) {
  start();
  e2e::LineProcess tool;
  ASSERT_TRUE(tool.start(KSLINK_ASSISTANT_CLIENT,
                         {"--name", "android_navi_mx", "--port", std::to_string(relay_->port()),
                          "--send", "QIVMAIN", "LINK_SUCCESS", "s:PYRSE", "i:5"}));
  ASSERT_TRUE(
      phone_.received(build_frame("QIVMAIN", "LINK_SUCCESS",
                                  std::vector<std::string>{typed_field(PackTyped("s", "PYRSE")),
                                                           typed_field(PackTyped("i", 5))})));
  // The relay sends this frame once the name is registered, so waiting for it also makes sure that
  // the phone's frame below finds a client instead of being dropped.
  EXPECT_TRUE(tool.wait_line("android_navi_mx DISCONNECT", 10000));
  from_phone(
      build_frame("android_navi_mx", "GUIDE",
                  std::vector<std::string>{typed_field(PackTyped("(is)", 7, "home")), "{oops"}));
  EXPECT_TRUE(tool.wait_line(
      R"(android_navi_mx GUIDE (is):[{"D":0,"T":"i","V":7},{"D":0,"T":"s","V":"home"}] raw:{oops)",
      10000));
  // The server closing ends the tool with status 0.
  relay_->stop();
  EXPECT_EQ(tool.stop(10000), 0);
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
    // The shell reports 127 when it cannot find the program; no row expects that, so a missing
    // tool fails every case.
    const int status = std::system((line + ">/dev/null 2>&1").c_str());
    EXPECT_EQ(WEXITSTATUS(status), c.status) << line;
  }
}

}  // namespace
}  // namespace host::test
